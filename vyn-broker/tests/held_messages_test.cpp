// The keeper of cross-node messages no brain has taken: over a network host
// of the test's own, it beats each message stream that waits, from a beat
// after it came to its bound, and never any other stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "vyn/broker/held_messages.hpp"
#include "vyn/net/wire/wanmsg.hpp"

namespace vyn::broker::held_messages_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HoldingNet : public NetHost {
  public:
    wire::NetStatusReply status() const override { return {}; }
    void stream_release(std::uint64_t, std::uint64_t) override {}
    std::expected<void, std::string> stream_send(std::uint64_t stream, std::string_view bytes, bool fin) override {
        std::lock_guard lock(mu_);
        sent_[stream].push_back({std::string(bytes), fin, Clock::now()});
        return {};
    }
    bool stream_retire(std::uint64_t, bool) override { return true; }
    void presence_release(std::uint64_t) override {}
    std::uint64_t canary_age_ms() const override { return 0; }
    std::uint64_t active_dial_tasks() const override { return 0; }

    wire::NetStreamsReply streams_wait(std::uint64_t after, std::chrono::milliseconds wait) const override {
        std::unique_lock lock(mu_);
        news_.wait_for(lock, wait, [&] { return activity_ > after; });
        std::vector<wire::NetStreamInfo> listed;
        for (const auto& [id, row] : rows_) {
            wire::NetStreamInfo info;
            info.stream_id = id;
            info.next_seq = 1;
            info.initiated_locally = row.outbound;
            listed.push_back(info);
        }
        return {listed, activity_};
    }
    NetOpener stream_opener(std::uint64_t stream) const override {
        std::lock_guard lock(mu_);
        auto it = rows_.find(stream);
        if (it == rows_.end()) return {};
        return it->second.opener;
    }

    void add(std::uint64_t stream, NetOpener opener, bool outbound = false) {
        {
            std::lock_guard lock(mu_);
            rows_[stream] = Row{std::move(opener), outbound};
            ++activity_;
        }
        news_.notify_all();
    }
    // A brain answered and retired it: no news of that comes to a wait.
    void retire(std::uint64_t stream) {
        std::lock_guard lock(mu_);
        rows_.erase(stream);
    }
    void whole(std::uint64_t stream, std::string line) {
        std::lock_guard lock(mu_);
        rows_[stream].opener = {NetOpener::State::Ready, std::move(line)};
    }
    struct Sent {
        std::string bytes;
        bool fin;
        Clock::time_point at;
    };
    std::vector<Sent> sent(std::uint64_t stream) const {
        std::lock_guard lock(mu_);
        auto it = sent_.find(stream);
        return it == sent_.end() ? std::vector<Sent>{} : it->second;
    }

  private:
    struct Row {
        NetOpener opener;
        bool outbound = false;
    };
    mutable std::mutex mu_;
    mutable std::condition_variable news_;
    std::uint64_t activity_ = 0;
    std::map<std::uint64_t, Row> rows_;
    std::map<std::uint64_t, std::vector<Sent>> sent_;
};

constexpr std::string_view message_line = R"({"target":"bob","from":"alice","body":"hi","op_id":"n:cli:1"})";

TEST(HeldMessages, BeatsEachWaitingMessageFromABeatAfterItCameToItsBoundAndNothingElse) {
    HoldingNet net;
    const HeldMessageTimes times{100ms, 800ms, 1h};
    std::atomic<bool> stop{false};
    const auto t0 = Clock::now();
    net.add(1, {NetOpener::State::Ready, std::string(message_line)});
    net.add(2, {NetOpener::State::Ready, R"({"kind":"knock","target":"bob","id":"k"})"});
    net.add(3, {NetOpener::State::Ready, std::string(message_line)}, /*outbound=*/true);
    // A long message whose first line is not whole yet: beaten once it is.
    net.add(4, {NetOpener::State::NotYet, {}});
    net.add(5, {NetOpener::State::Ready, std::string(message_line)});
    std::jthread keeper([&] { held_messages_keep(net, stop, times); });
    std::this_thread::sleep_for(10ms);
    net.retire(5);
    std::this_thread::sleep_for(240ms);
    net.whole(4, std::string(message_line));
    // Well past the bound: a keeper that never stops beats on through it,
    // one that is only late (a loaded machine) has long stopped.
    std::this_thread::sleep_for(1750ms);
    stop = true;
    net.add(9, {});  // news, so the keeper sees its stop
    keeper.join();

    const auto beats = net.sent(1);
    ASSERT_GE(beats.size(), 4u);
    EXPECT_LE(beats.size(), 9u);
    for (const auto& beat : beats) {
        EXPECT_EQ(beat.bytes, "\n");
        EXPECT_FALSE(beat.fin);
        EXPECT_GE(beat.at - t0, 100ms);
        // None past the bound (and the last beat before it), with room for
        // a keeper that runs late.
        EXPECT_LE(beat.at - t0, 800ms + 100ms + 600ms);
    }
    EXPECT_TRUE(net.sent(2).empty());
    EXPECT_TRUE(net.sent(3).empty());
    EXPECT_FALSE(net.sent(4).empty());
    // Answered before its first beat: never beaten.
    EXPECT_TRUE(net.sent(5).empty());
}

TEST(HeldMessages, TellsAMessageOpenerFromEveryOtherFirstLine) {
    const std::pair<std::string_view, bool> cases[] = {
        {message_line, true},
        {R"({"target":"bob","op_id":"x"})", true},
        {R"({"kind":5,"target":"bob","op_id":"x"})", true},
        {R"({"kind":"fork","target":"bob","op_id":"x"})", false},
        {R"({"target":"bob"})", false},
        {R"({"op_id":"x"})", false},
        {R"(["target","op_id"])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& [line, is_message] : cases)
        EXPECT_EQ(net::wire::wan_message_opener(line), is_message) << line;
    // Nested past the reader's depth: refused, not a stack overflow.
    EXPECT_FALSE(net::wire::wan_message_opener(std::string(65'536, '[')));
}

}  // namespace
}  // namespace vyn::broker::held_messages_test
