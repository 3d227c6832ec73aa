// The turns of messages from one node: workers that reach their turn in any
// order hand their messages on in the order the streams were entered, per
// endpoint; streams of other nodes and of other kinds wait for nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vyn/brain/dispatch/message_turns.hpp"

namespace vyn::brain::dispatch::message_turns_test {
namespace {

using namespace std::chrono_literals;

// Records the order in which messages are handed on.
struct Handed {
    std::mutex mu;
    std::vector<std::uint64_t> order;
    void add(std::uint64_t id) {
        std::lock_guard lock(mu);
        order.push_back(id);
    }
};

TEST(MessageTurns, WorkersThatComeInAnyOrderHandMessagesOnInTheOrderEntered) {
    MessageTurns turns;
    Handed handed;
    constexpr std::uint64_t count = 8;
    for (std::uint64_t id = 1; id <= count; ++id)
        turns.enter("node-a", id);
    std::vector<std::jthread> workers;
    // The last entered reaches its turn first, the first last.
    for (std::uint64_t id = count; id >= 1; --id) {
        workers.emplace_back([&, id] {
            turns.message("node-a", id, "bob");
            handed.add(id);
            turns.leave("node-a", id);
        });
        std::this_thread::sleep_for(5ms);
    }
    workers.clear();
    std::vector<std::uint64_t> expected(count);
    std::ranges::generate(expected, [n = std::uint64_t{0}]() mutable { return ++n; });
    EXPECT_EQ(handed.order, expected);
    EXPECT_EQ(turns.waiting("node-a"), 0u);
}

// Whether the message of `id` to `target` is handed on within a short wait.
bool goes_at_once(MessageTurns& turns, std::string_view peer, std::uint64_t id, std::string_view target) {
    auto done = std::async(std::launch::async, [&] { turns.message(peer, id, target); });
    return done.wait_for(200ms) == std::future_status::ready;
}

TEST(MessageTurns, AMessageWaitsOnlyForEarlierStreamsOfItsNodeThatAreUnreadOrGoToItsEndpoint) {
    struct Case {
        const char* name;
        // What stream 1, entered before stream 2, is when stream 2's message to bob comes.
        enum { Unread, ToBob, ToCarl, NotAMessage, Left, OtherNode } first;
        bool waits;
    };
    const Case cases[] = {
        {"an unread earlier stream may hold a message to bob", Case::Unread, true},
        {"an earlier message to bob goes first", Case::ToBob, true},
        {"an earlier message to another endpoint does not hold bob's", Case::ToCarl, false},
        {"an earlier stream of another kind holds nothing back", Case::NotAMessage, false},
        {"an earlier stream whose worker ended holds nothing back", Case::Left, false},
        {"another node's earlier stream holds nothing back", Case::OtherNode, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageTurns turns;
        turns.enter(c.first == Case::OtherNode ? "node-b" : "node-a", 1);
        turns.enter("node-a", 2);
        std::future<void> first;
        switch (c.first) {
            case Case::ToBob:
            case Case::ToCarl:
                // Its own wait ends at once: nothing came before it.
                ASSERT_TRUE(goes_at_once(turns, "node-a", 1, c.first == Case::ToBob ? "bob" : "carl"));
                break;
            case Case::NotAMessage:
                turns.not_a_message("node-a", 1);
                break;
            case Case::Left:
                turns.leave("node-a", 1);
                break;
            case Case::Unread:
            case Case::OtherNode:
                break;
        }
        auto second = std::async(std::launch::async, [&] { turns.message("node-a", 2, "bob"); });
        const bool waited = second.wait_for(200ms) != std::future_status::ready;
        EXPECT_EQ(waited, c.waits);
        // The first leaving always lets the second go.
        turns.leave(c.first == Case::OtherNode ? "node-b" : "node-a", 1);
        EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
        turns.leave("node-a", 2);
    }
}

TEST(MessageTurns, AStreamTheLoopNeverEnteredWaitsForNothing) {
    MessageTurns turns;
    turns.enter("node-a", 1);
    EXPECT_TRUE(goes_at_once(turns, "node-b", 7, "bob"));
}

}  // namespace
}  // namespace vyn::brain::dispatch::message_turns_test
