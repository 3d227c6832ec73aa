/*
 * Checks two rules for input sent to a session: which senders lose the right to write when they do
 * not hold the controller slot, and how a journal keeps a repeated operation from being written
 * twice. A counting callback stands in for the real write.
 */
#include <gtest/gtest.h>

#include "vyn/broker/session/controller_input.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::broker {
namespace {

TEST(ControllerInput, OnlyRcInputIsHeldToTheControllerSlot) {
    EXPECT_TRUE(input_rc_displaced(Minter::Rc, false));
    EXPECT_FALSE(input_rc_displaced(Minter::Rc, true));
    // An input without a minter is treated like the other kinds: not holding the slot does not
    // displace it.
    for (auto minter :
         {std::optional<Minter>(), std::optional(Minter::Cli), std::optional(Minter::Legacy),
          std::optional(Minter::Pump), std::optional(Minter::Shell), std::optional(Minter::Wake)})
        EXPECT_FALSE(input_rc_displaced(minter, false));
    EXPECT_EQ(
        input_displaced_text(3),
        "input is controller-exclusive: this rc lease was displaced on session 3 (a newer controller holds "
        "the slot)");
}

TEST(ControllerInput, AStampedInputIsWrittenOnceAndTheRepeatSaysSo) {
    testing::ScratchDir dir;
    auto journal = effect_journal_open(dir.path() / "daemon-effects.log");
    ASSERT_TRUE(journal);
    int writes = 0;
    auto write = [&] { ++writes; };

    InputReq req{5, "aGk=", 77, Minter::Rc, true};
    auto first = input_apply(**journal, req, write);
    // The outer value says whether the journal worked, the inner one whether there is an
    // acknowledgement to send.
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->applied_now);
    auto second = input_apply(**journal, req, write);
    ASSERT_TRUE(second && *second);
    EXPECT_FALSE((*second)->applied_now);
    EXPECT_EQ((*second)->op_id, 77u);
    EXPECT_EQ(writes, 1);

    // Another minter's op id 77 is another operation.
    req.minter = Minter::Cli;
    ASSERT_TRUE(input_apply(**journal, req, write));
    EXPECT_EQ(writes, 2);

    // Without an op id: always written, never acknowledged.
    InputReq plain{5, "aGk=", std::nullopt, std::nullopt, true};
    for (int i = 0; i < 2; ++i) {
        auto r = input_apply(**journal, plain, write);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    EXPECT_EQ(writes, 4);

    // A fresh op id is written, but with the last field false the caller gets no acknowledgement.
    InputReq quiet{5, "aGk=", 78, std::nullopt, false};
    auto q = input_apply(**journal, quiet, write);
    ASSERT_TRUE(q);
    EXPECT_FALSE(*q);
    EXPECT_EQ(writes, 5);
}

}  // namespace
}  // namespace vyn::broker
