// `vyn ring` to a hosted endpoint whose prompt holds a line a person is
// typing, through the built binary and `vyn rc`: the ring's last line says
// only that no reply came, so the line before it says what holds the message,
// as a send at the same moment does, and nothing says the endpoint was away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "shipped_home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::ring_held_line {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

TEST(RingHeldLine, ARingThatAPersonsLineHoldsSaysSoBeforeItsNoReplyLine) {
    ShippedHome h;
    ASSERT_NO_FATAL_FAILURE(h.bring_up("rh", "bash"));
    PtyScreen rc({VYN_BINARY, "rc", "rh"});
    ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
    rc.type("echo half a li");
    ASSERT_TRUE(rc.wait_for("half a li", 30s)) << rc.text();

    auto rung = run_vyn_with("echo from the ring\n", {"ring", "rh", "--from", "asker", "--timeout", "1s"});
    EXPECT_EQ(rung.exit_code, 0) << rung.err;
    const auto waits = rung.err.find("WAITS_FOR_LINE:rh: ");
    const auto no_reply = rung.err.find("QUEUED_NO_REPLY:rh ");
    ASSERT_NE(waits, std::string::npos) << rung.err << h.log();
    ASSERT_NE(no_reply, std::string::npos) << rung.err;
    EXPECT_LT(waits, no_reply) << rung.err;
    EXPECT_THAT(rung.err, ::testing::HasSubstr("`vyn rc rh`")) << "what frees it";

    // Without the person's line the ring says nothing of one.
    rc.type("\x15");
    ASSERT_TRUE(eventually([&] { return rc.text().find("from the ring") != std::string::npos; }, 30s))
        << rc.text();
    ASSERT_TRUE(eventually([&] { return h.idle("rh"); }, 30s)) << h.log();
    auto free = run_vyn_with("echo once more\n", {"ring", "rh", "--from", "asker", "--timeout", "1s"});
    EXPECT_THAT(free.err, ::testing::Not(::testing::HasSubstr("WAITS_FOR_LINE"))) << free.err;
}

}  // namespace
}  // namespace vyn::test::ring_held_line
