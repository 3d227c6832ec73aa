#include <array>
#include <chrono>

#include <gtest/gtest.h>

#include "vyn/sys/event_poll.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::sys {
namespace {

using namespace std::chrono_literals;

std::size_t ready_now(const EventPoll& poll, std::array<PollEvent, 8>& events,
                      std::chrono::milliseconds wait = 0ms) {
    auto n = poll.wait(events, wait);
    EXPECT_TRUE(n.has_value());
    return n ? *n : 0;
}

// A one-shot interest reports once and stays quiet until armed again, where a
// level-triggered one reports for as long as it holds: a loop waiting for a
// terminal's room must not be woken for as long as the terminal has room.
TEST(EventPoll, OneShotInterestsReportOnceUntilArmedAgain) {
    auto poll = EventPoll::create();
    ASSERT_TRUE(poll.has_value());
    auto level = WakeEvent::create();
    auto once = WakeEvent::create();
    ASSERT_TRUE(level && once);
    ASSERT_TRUE(poll->add(level->fd(), Interest::Read, 1));
    ASSERT_TRUE(poll->add(once->fd(), Interest::None, 2));
    level->signal();
    once->signal();
    std::array<PollEvent, 8> events;
    // Registered with no interest: only the level-triggered one shows.
    ASSERT_EQ(ready_now(*poll, events), 1u);
    EXPECT_EQ(events[0].key, 1u);
    EXPECT_TRUE(events[0].readable);
    ASSERT_TRUE(poll->arm(once->fd(), Interest::ReadOnce, 2));
    EXPECT_EQ(ready_now(*poll, events), 2u);
    ASSERT_EQ(ready_now(*poll, events), 1u);
    EXPECT_EQ(events[0].key, 1u);
    ASSERT_TRUE(poll->arm(once->fd(), Interest::WriteOnce, 7));
    ASSERT_EQ(ready_now(*poll, events), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        if (events[i].key == 7) {
            EXPECT_TRUE(events[i].writable);
        }
    }
    poll->remove(level->fd());
    EXPECT_EQ(ready_now(*poll, events), 0u);
}

// A child's handle turns readable when it ends, and not before.
TEST(EventPoll, AProcessHandleTurnsReadableWhenTheChildEnds) {
    auto child = spawn_piped("/bin/sh", {"sh", "-c", "read line"});
    ASSERT_TRUE(child.has_value());
    auto handle = process_handle_open(child->pid);
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    auto poll = EventPoll::create();
    ASSERT_TRUE(poll.has_value());
    ASSERT_TRUE(poll->add(handle->get(), Interest::ReadOnce, 3));
    std::array<PollEvent, 8> events;
    EXPECT_EQ(ready_now(*poll, events, 100ms), 0u);
    child->stdin_pipe.close();  // `read` sees the end of its input and the shell exits
    ASSERT_EQ(ready_now(*poll, events, 10'000ms), 1u);
    EXPECT_EQ(events[0].key, 3u);
    auto status = child_try_reap(child->pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->has_value());
}

}  // namespace
}  // namespace vyn::sys
