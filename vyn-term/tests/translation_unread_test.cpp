// A translation program that prints faster than its commands are typed: the
// reader stops reading it at the bound of unread commands, so the program
// waits on its own pipe instead of growing the daemon, and goes on once the
// worker has taken them down to half.
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "vyn/proto/limits.hpp"
#include "vyn/term/translation.hpp"

namespace vyn::term {
namespace {

using namespace std::chrono_literals;

template <class F>
bool within(std::chrono::milliseconds bound, F&& ready) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(TranslationUnread, AFloodIsHeldAtTheBoundAndReadAgainOnceTakenDownToHalf) {
    std::signal(SIGPIPE, SIG_IGN);
    auto [tx, rx] = make_channel<KeyCmd>();
    auto child = translation_child_spawn({"yes", R"({"text":"y"})"}, std::move(tx), {});
    ASSERT_TRUE(child.has_value()) << child.error().text();
    const std::size_t each = channel_weight(KeyCmd::type_text("y"));
    const std::size_t bound = proto::limits::translation_unread_bytes / each;
    // One read's worth past the bound at most: 8 KiB of 13-byte lines.
    const std::size_t slack = 8192 / 13 + 1;
    ASSERT_TRUE(within(60s, [&] { return rx.sender_waits_for_room(); }));
    const std::size_t held = rx.waiting();
    EXPECT_GT(held, bound);
    EXPECT_LE(held, bound + slack);
    // Held, not read: nothing more comes while nothing is taken.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rx.waiting(), held);
    // Taken down to half: read again, up to the bound once more.
    while (rx.waiting() * each > proto::limits::translation_unread_bytes / 2)
        ASSERT_EQ(rx.try_recv().status, RecvStatus::Received);
    EXPECT_FALSE(rx.sender_waits_for_room());
    ASSERT_TRUE(within(60s, [&] { return rx.sender_waits_for_room(); }));
    EXPECT_LE(rx.waiting(), bound + slack);
    translation_child_shutdown(**child);
}

}  // namespace
}  // namespace vyn::term
