// Seats and stream rings with a fake subscriber connection: what a slow or
// broken subscriber costs (a halt with its reason, never a stalled publisher),
// replay from the rings, the busy rule, first-line capture, lossy trimming and
// the bounded ring's back-pressure on its reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyn/net/host/seat.hpp"
#include "vyn/net/host/stream_ring.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::net::host::seat_ring_test {
namespace {

using namespace std::chrono_literals;

// Records what reaches it; can be made to hold its writes, or to fail them.
class FakeConn : public SeatConn {
  public:
    bool write_event(const vyn::wire::Envelope& envelope) override {
        std::unique_lock lock(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
        if (fail) return false;
        written.push_back(envelope);
        cv.notify_all();
        return true;
    }
    // Takes an event at once only while `now_ok`; counts what it took so.
    bool write_event_now(const vyn::wire::Envelope& envelope) override {
        std::lock_guard lock(mu);
        if (!now_ok) return false;
        written.push_back(envelope);
        ++now_writes;
        cv.notify_all();
        return true;
    }
    void append_label(std::string_view word) override {
        std::lock_guard lock(mu);
        labels.emplace_back(word);
    }
    void lifecycle_event(std::string_view event, std::string_view detail) override {
        std::unique_lock lock(mu);
        lines.push_back(std::string(event) + " " + std::string(detail));
        cv.notify_all();
        if (event == "stream-sub-writer-poison") {
            poisoning = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !hold_poison; });
        }
    }
    void wait_poisoning() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return poisoning; });
    }
    void release_poison() {
        std::lock_guard lock(mu);
        hold_poison = false;
        cv.notify_all();
    }
    std::uint64_t identity() const override { return id; }

    void release() {
        std::lock_guard lock(mu);
        hold = false;
        cv.notify_all();
    }
    void wait_entered(int n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered >= n; });
    }
    void wait_written(std::size_t n) {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return written.size() >= n; }));
    }
    void wait_line(const std::string& line) {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
            for (const auto& l : lines)
                if (l == line) return true;
            return false;
        })) << line;
    }
    std::vector<std::string> lines_copy() {
        std::lock_guard lock(mu);
        return lines;
    }
    std::vector<vyn::wire::Envelope> written_copy() {
        std::lock_guard lock(mu);
        return written;
    }

    static inline std::atomic<std::uint64_t> next_id{1};
    const std::uint64_t id = next_id++;
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    bool fail = false;
    bool hold_poison = false;
    bool poisoning = false;
    bool now_ok = false;
    int now_writes = 0;
    int entered = 0;
    std::vector<vyn::wire::Envelope> written;
    std::vector<std::string> labels;
    std::vector<std::string> lines;
};

std::uint64_t seq_of(const vyn::wire::Envelope& e) {
    return e.payload.at("seq").get<std::uint64_t>();
}

void publish_n(PresenceHub& hub, int n) {
    for (int i = 0; i < n; ++i)
        hub.publish_disconnected(static_cast<std::uint64_t>(i + 1), std::string(64, 'a'));
}

TEST(PresenceHub, RingKeepsNewest4096AndReplaysFromSeq) {
    PresenceHub hub;
    publish_n(hub, 4097);
    auto events = hub.events();
    ASSERT_EQ(events.size(), 4096u);
    EXPECT_EQ(events.front().seq, 1u);  // seq 0 fell off
    EXPECT_EQ(events.back().seq, 4096u);

    PresenceHub small;
    publish_n(small, 10);
    auto conn = std::make_shared<FakeConn>();
    EXPECT_EQ(small.attach(conn, 0).value(), 10u);
    small.publish_connected(7, std::string(64, 'b'), nullptr);
    conn->wait_written(11);
    auto written = conn->written_copy();
    EXPECT_EQ(seq_of(written[0]), 0u);
    EXPECT_EQ(seq_of(written[10]), 10u);
    EXPECT_EQ(written[10].kind, "net-presence-event");
    EXPECT_EQ(written[10].payload.at("kind"), "connected");
    EXPECT_FALSE(written[10].payload.contains("reason"));
    EXPECT_EQ(conn->labels, std::vector<std::string>{"presence-subscriber"});
    EXPECT_EQ(conn->lines_copy().at(0), "presence-sub-attach from_seq=0");

    // The bound is inclusive: from 7, the entries 7 to 10.
    auto mid = std::make_shared<FakeConn>();
    EXPECT_EQ(small.attach(mid, 7).value(), 4u);
    mid->wait_written(4);
    EXPECT_EQ(seq_of(mid->written_copy().at(0)), 7u);

    // From a seq beyond the ring's end nothing is replayed.
    auto late = std::make_shared<FakeConn>();
    EXPECT_EQ(small.attach(late, 50).value(), 0u);
}

TEST(PresenceHub, DialFailedCarriesNoConnectionAndAReason) {
    PresenceHub hub;
    hub.publish_dial_failed(std::string(64, 'c'), "connect", "timed out", nullptr);
    auto e = hub.events().at(0);
    EXPECT_EQ(e.kind, "dial-failed");
    EXPECT_EQ(e.conn_id, 0u);
    EXPECT_EQ(e.reason.value(), "stage=connect: timed out");
}

TEST(PresenceHub, StalledSubscriberIsHaltedPastAFullQueueWithoutStallingThePublisher) {
    PresenceHub hub;
    auto conn = std::make_shared<FakeConn>();
    conn->hold = true;
    ASSERT_TRUE(hub.attach(conn, 0).has_value());
    publish_n(hub, 1);
    conn->wait_entered(1);  // the writer holds event 0 in its stuck write
    publish_n(hub, 1024);   // fills the queue exactly
    EXPECT_TRUE(hub.has_subscriber());
    EXPECT_EQ(conn->lines_copy().size(), 1u);
    // The next one overflows: the halt closes the queue and waits for the
    // writer, which is stuck until released.
    auto halting = std::async(std::launch::async, [&] { publish_n(hub, 1); });
    conn->wait_line("presence-sub-halt reason=Overflow");
    conn->release();
    halting.get();
    EXPECT_FALSE(hub.has_subscriber());
    conn->wait_written(1025);  // what was queued is still written out
    EXPECT_EQ(hub.next_seq(), 1026u);
}

TEST(PresenceHub, FailedWritePoisonsThenNextPublishHaltsAndBusyRuleHolds) {
    PresenceHub hub;
    auto conn = std::make_shared<FakeConn>();
    conn->fail = true;
    ASSERT_TRUE(hub.attach(conn, 0).has_value());
    publish_n(hub, 1);
    conn->wait_line("stream-sub-writer-poison live write failed");
    // The writer may still be finishing; once done, the next publish halts it.
    for (int i = 0; i < 1000 && hub.has_subscriber(); ++i) {
        publish_n(hub, 1);
        std::this_thread::sleep_for(1ms);
    }
    conn->wait_line("presence-sub-halt reason=Poisoned");
    EXPECT_FALSE(hub.has_subscriber());
}

TEST(PresenceHub, PoisonedButNotDoneSeatIsBusyForOtherConnectionsOnly) {
    PresenceHub hub;
    publish_n(hub, 2);
    auto conn = std::make_shared<FakeConn>();
    conn->fail = true;
    conn->hold_poison = true;  // the writer stays poisoned but not done
    ASSERT_TRUE(hub.attach(conn, 0).has_value());
    conn->wait_poisoning();

    auto other = std::make_shared<FakeConn>();
    auto refused = hub.attach(other, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "presence subscriber busy: prior subscriber still draining");
    EXPECT_TRUE(other->lines_copy().empty());  // nothing changed

    // The same connection may replace it (the replacement waits for the old writer).
    auto replacing = std::async(std::launch::async, [&] { return hub.attach(conn, 0); });
    conn->release_poison();
    EXPECT_TRUE(replacing.get().has_value());
    EXPECT_TRUE(hub.has_subscriber());
}

vyn::wire::Envelope numbered(std::uint64_t n) {
    return vyn::wire::envelope_new("t", {{"seq", n}});
}

// An event offered while the writer waits with nothing queued goes out on the
// offering thread, with no wake of the writer, when the connection takes it at
// once. One offered while the writer holds another, or behind a queued one,
// waits its turn, whatever the connection would take: none overtakes.
TEST(SeatWriter, AnIdleSeatsEventGoesOutAtOnceAndNoneOvertakesOneInHand) {
    auto conn = std::make_shared<FakeConn>();
    auto writer = seat_writer_spawn(conn, {}, nullptr, "t");
    {
        std::lock_guard lock(conn->mu);
        conn->now_ok = true;
    }
    // The writer reaches its wait soon after it starts, and after each write.
    std::uint64_t n = 0;
    for (; n < 200; ++n) {
        ASSERT_EQ(seat_offer(*writer, numbered(n)), OfferResult::Sent);
        conn->wait_written(n + 1);
        std::lock_guard lock(conn->mu);
        if (conn->now_writes > 0) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_LT(n, 200u) << "no event went out at once";

    int entered = 0;
    {
        std::lock_guard lock(conn->mu);
        conn->now_ok = false;
        conn->hold = true;
        entered = conn->entered;
    }
    const auto before = conn->written_copy().size();
    ASSERT_EQ(seat_offer(*writer, numbered(1000)), OfferResult::Sent);  // the writer takes it and is held
    conn->wait_entered(entered + 1);
    {
        std::lock_guard lock(conn->mu);
        conn->now_ok = true;  // it would take the next one at once
    }
    ASSERT_EQ(seat_offer(*writer, numbered(1001)), OfferResult::Sent);
    ASSERT_EQ(seat_offer(*writer, numbered(1002)), OfferResult::Sent);
    conn->release();
    conn->wait_written(before + 3);
    const auto written = conn->written_copy();
    ASSERT_EQ(written.size(), before + 3);
    EXPECT_EQ(seq_of(written[before]), 1000u);
    EXPECT_EQ(seq_of(written[before + 1]), 1001u);
    EXPECT_EQ(seq_of(written[before + 2]), 1002u);
}

// An event not known to be small (a large chunk of a stream) is never written
// on the offering thread, even to an idle seat whose connection would take it:
// the writer encodes and writes it, once.
TEST(SeatWriter, AnEventNotKnownSmallGoesToTheWriterEvenWhenTheSeatIsIdle) {
    auto conn = std::make_shared<FakeConn>();
    auto writer = seat_writer_spawn(conn, {}, nullptr, "t");
    {
        std::lock_guard lock(conn->mu);
        conn->now_ok = true;
    }
    for (std::uint64_t n = 0; n < 20; ++n) {
        ASSERT_EQ(writer->offer(numbered(n), /*small=*/false), OfferResult::Sent);
        conn->wait_written(n + 1);
        std::this_thread::sleep_for(1ms);  // the writer falls idle again
    }
    std::lock_guard lock(conn->mu);
    EXPECT_EQ(conn->now_writes, 0);
    EXPECT_EQ(conn->written.size(), 20u);
}

TEST(StreamRing, FirstLineCaptureCases) {
    struct Case {
        std::vector<std::string> pushes;
        FirstLineState state;
        std::string line;
    };
    const std::string big(first_line_max_bytes, 'x');
    const std::vector<Case> cases = {
        {{"hello\nworld"}, FirstLineState::Complete, "hello"},
        {{"hel", "lo", "\n"}, FirstLineState::Complete, "hello"},
        {{"one\n", "two\n"}, FirstLineState::Complete, "one"},
        {{"partial"}, FirstLineState::Collecting, "partial"},
        {{big + "\n"}, FirstLineState::Complete, big},
        {{big, "y"}, FirstLineState::TooLong, ""},
        {{big, "y\n", "later\n"}, FirstLineState::TooLong, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        StreamRing ring(1, 8);
        for (const auto& p : cases[i].pushes)
            ring_push(ring, p);
        EXPECT_EQ(ring.first_line.state, cases[i].state) << i;
        EXPECT_EQ(ring.first_line.bytes, cases[i].line) << i;
        EXPECT_EQ(ring.next_seq, cases[i].pushes.size()) << i;  // bytes still flow as chunks
    }
}

TEST(StreamRing, LossyRingKeepsNewestAndDrainEmptiesIt) {
    StreamRing ring(3, 2);
    for (int i = 0; i < 5; ++i)
        ring_push(ring, std::to_string(i));
    ASSERT_EQ(ring.chunks.size(), 2u);
    EXPECT_EQ(ring.chunks[0].seq, 3u);
    EXPECT_EQ(ring.chunks[1].seq, 4u);
    EXPECT_EQ(ring_oldest_seq(ring), 3u);
    ring_mark_eof(ring);
    auto [bytes, eof] = ring_drain(ring);
    EXPECT_EQ(bytes, "34");
    EXPECT_TRUE(eof);
    EXPECT_EQ(ring_oldest_seq(ring), 5u);
}

TEST(StreamRing, SubscriberGetsReplayLiveChunksAndEndAndIsHaltedOnOverflow) {
    StreamRing ring(9, 16);
    ring_push(ring, "a");
    ring_push(ring, "b");
    auto conn = std::make_shared<FakeConn>();
    EXPECT_EQ(stream_attach(ring, conn, 1).value(), 1u);
    ring_push(ring, "c");
    ring_mark_eof(ring);
    conn->wait_written(3);
    auto w = conn->written_copy();
    EXPECT_EQ(w[0].kind, "net-stream-data");
    EXPECT_EQ(w[0].payload.at("seq"), 1);
    EXPECT_EQ(w[1].payload.at("seq"), 2);
    EXPECT_EQ(w[2].kind, "net-stream-eof");
    EXPECT_EQ(w[2].payload.at("next_seq"), 3);
    EXPECT_EQ(conn->labels.at(0), "stream-subscriber stream=9");
    EXPECT_EQ(conn->lines_copy().at(0), "stream-sub-attach stream=9 from_seq=1");

    // A stuck subscriber: halted with Overflow, lease left clear.
    StreamRing big(10, 4096);
    auto stuck = std::make_shared<FakeConn>();
    stuck->hold = true;
    ASSERT_TRUE(stream_attach(big, stuck, 0).has_value());
    ring_push(big, "0");
    stuck->wait_entered(1);
    for (int i = 0; i < 1024; ++i)
        ring_push(big, "q");
    EXPECT_NE(big.subscriber, nullptr);
    auto halting = std::async(std::launch::async, [&] { ring_push(big, "over"); });
    stuck->wait_line("stream-sub-halt stream=10 reason=Overflow");
    stuck->release();
    halting.get();
    EXPECT_EQ(big.subscriber, nullptr);
    EXPECT_FALSE(big.lease_cancel->load());
}

TEST(StreamRing, PoisonedSubscriberCancelsTheLease) {
    StreamRing ring(11, 16);
    auto conn = std::make_shared<FakeConn>();
    conn->fail = true;
    ASSERT_TRUE(stream_attach(ring, conn, 0).has_value());
    auto lease = ring.lease_cancel;
    ring_push(ring, "x");
    conn->wait_line("stream-sub-writer-poison live write failed");
    EXPECT_TRUE(lease->load());
    // A fresh attach from the same connection (the busy rule never refuses
    // it) gets a fresh, clear lease; only that connection may take it out.
    {
        std::lock_guard lock(conn->mu);
        conn->fail = false;
    }
    ASSERT_TRUE(stream_attach(ring, conn, 0).has_value());
    EXPECT_FALSE(ring.lease_cancel->load());
    FakeConn other;
    EXPECT_EQ(stream_take_if(ring, other), nullptr);
    EXPECT_TRUE(stream_take_if(ring, *conn) != nullptr);
    EXPECT_EQ(ring.subscriber, nullptr);
}

}  // namespace
}  // namespace vyn::net::host::seat_ring_test
