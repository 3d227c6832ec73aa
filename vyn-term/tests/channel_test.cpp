#include "vyn/term/channel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vyn::term {
namespace {

// How often the calling thread has gone to sleep of its own accord.
long voluntary_switches() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// A look at the queue never sleeps: a wait with no time left would, until its
// timer fired, and the inject worker looks before every message.
TEST(Channel, TryRecvAnswersWithoutSleeping) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send_all({1, 2}));
    const long before = voluntary_switches();
    ASSERT_GE(before, 0);
    auto first = rx.try_recv();
    auto second = rx.try_recv();
    int empty = 0;
    for (int i = 0; i < 100; ++i)
        empty += rx.try_recv().status == RecvStatus::Timeout;
    EXPECT_EQ(voluntary_switches(), before);
    ASSERT_EQ(first.status, RecvStatus::Received);
    EXPECT_EQ(*first.value, 1);
    ASSERT_EQ(second.status, RecvStatus::Received);
    EXPECT_EQ(*second.value, 2);
    EXPECT_EQ(empty, 100);
}

TEST(Channel, TryRecvGivesWhatIsLeftBeforeTheDisconnect) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(7));
    tx.release();
    auto left = rx.try_recv();
    ASSERT_EQ(left.status, RecvStatus::Received);
    EXPECT_EQ(*left.value, 7);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

}  // namespace
}  // namespace vyn::term
