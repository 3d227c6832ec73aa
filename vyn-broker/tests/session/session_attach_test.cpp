/*
 * Exercises attaching, subscribing and resizing on a SessionState, with the resulting frames read
 * back from the client end of connected sockets. The attach functions give a connection a queue
 * and a writer; published output passes through the state to those queues, and Peer reads what
 * arrives. Sequence numbers start at 0 and rise by one per output call, and most expected values
 * follow from counting those calls. Teardown closes the queues still held by the state, because a
 * writer waiting on an open one would not end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "captured_lines.hpp"
#include "lasting_stats.hpp"
#include "vyn/broker/session/session_attach.hpp"
#include "vyn/broker/session/session_events.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/term/screen.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/session_records.hpp"

namespace vyn::broker {
namespace {

using testing::TempRuntime;
using namespace std::chrono_literals;

// Payloads compared by content, whatever their key order.
nlohmann::json plain(const Json& j) {
    // Going through text turns the payload into nlohmann::json, which keeps object keys sorted, so
    // two objects with the same members compare equal.
    return nlohmann::json::parse(j.dump());
}

// ring_of(3, 5) holds seqs 3 to 7 with bytes "<3>" to "<7>", which cannot be mistaken for the
// rendered "SCREEN".
std::deque<OutputChunk> ring_of(std::uint64_t first, std::uint64_t count) {
    std::deque<OutputChunk> ring;
    for (std::uint64_t s = first; s < first + count; ++s)
        ring.push_back(OutputChunk{s, fmt::format("<{}>", s)});
    return ring;
}

TEST(AttachReplay, FromSeqChoosesReplayRepaintOrNothing) {
    const auto ring = ring_of(3, 5);  // seqs 3..7, next 8
    const ScreenRender render = [] { return std::string("SCREEN"); };
    struct Case {
        const char* name;
        std::uint64_t next, repaint_point, from;
        bool repaint;
        std::vector<std::uint64_t> seqs;
    };
    // Retained chunks are replayed only if from is neither below the repaint point nor older than
    // the ring. With seqs 3 to 7, from 5 gives 5, 6, 7; from 2 predates the ring, and from 5 with
    // a repaint point of 6 is too early, so both repaint. A repaint is one chunk numbered next - 1
    // = 7, so live output carries on at 8.
    const Case cases[] = {
        {"live only", 8, 0, live_only_from_seq, false, {}},
        {"nothing produced yet", 0, 0, 0, false, {}},
        {"from zero repaints", 8, 0, 0, true, {7}},
        {"below the repaint point", 8, 6, 5, true, {7}},
        {"retained tail", 8, 0, 5, false, {5, 6, 7}},
        {"at the repaint point", 8, 6, 6, false, {6, 7}},
        {"caught up", 8, 0, 8, false, {}},
        {"older than the ring", 8, 0, 2, true, {7}},
    };
    for (const auto& c : cases) {
        // A next of 0 means no output exists yet, so that case gets an empty ring to match.
        auto got = attach_replay_select(c.next == 0 ? std::deque<OutputChunk>{} : ring, c.next,
                                        c.repaint_point, c.from, render);
        EXPECT_EQ(got.repaint, c.repaint) << c.name;
        std::vector<std::uint64_t> seqs;
        for (auto& chunk : got.chunks)
            seqs.push_back(chunk.seq);
        EXPECT_EQ(seqs, c.seqs) << c.name;
        if (c.repaint) {
            EXPECT_EQ(got.chunks.at(0).bytes, "SCREEN") << c.name;
        }
    }
}

// One attached client: the broker's writer on one end, the test reading the other.
struct Peer {
    Stream client;
    // Held but not read by the tests; it keeps the broker's receiving half alive as long as the
    // Peer.
    RecvHalf server_recv;
    std::shared_ptr<BrokerConn> conn;

    Envelope next() {
        // The deadline turns a frame that never comes into an exception, and so a failed test,
        // instead of a hang.
        auto frame = read_frame(client, std::chrono::steady_clock::now() + 10s);
        if (!frame) throw std::runtime_error(frame.error().text());
        return std::move(*frame);
    }
    OutputEvent next_output() {
        auto e = next();
        EXPECT_EQ(e.kind, "output");
        return *proto::decode_record<OutputEvent>(e.payload);
    }
};

class SessionAttach : public ::testing::Test {
  protected:
    // Ends the writers still waiting on their queues.
    void TearDown() override { session_detach_all(); }
    void session_detach_all() {
        for (auto& v : state.viewers)
            v.queue->close();
        if (state.controller) state.controller->queue->close();
    }
    Peer peer() {
        // The counter gives each peer of a test its own socket name, so two of them can be open
        // together.
        auto pair = testing::connected_pair(fmt::format("vyn-attach-test-{}.sock", ++peers_));
        auto [recv, send] = split(std::move(pair.server));
        auto conn = conn_open(std::move(send), {5s, testing::lasting_stats(), sink()});
        return Peer{std::move(pair.client), std::move(recv), std::move(conn)};
    }
    void SetUp() override {
        state.session_id = 9;
        state.endpoint = "ep";
        state.rows = 24;
        state.cols = 80;
        // Must match rows and cols above, since repaints are drawn from this screen.
        state.screen.emplace(24, 80);
    }
    void output(std::string_view bytes) { session_output_publish(state, bytes); }
    TempRuntime rt;
    // Writer threads may outlive a test, so their sink keeps the lines alive.
    std::shared_ptr<testing::CapturedLines> lines = std::make_shared<testing::CapturedLines>();
    LineSink sink() { return testing::CapturedLines::lasting_sink(lines); }
    SessionState state;

  private:
    int peers_ = 0;
};

TEST_F(SessionAttach, AViewerFirstGetsTheSizeThenARepaintThatReproducesTheScreen) {
    // Two output calls, so seqs 0 and 1. They leave bold red text, plain text and a cursor moved
    // to row 3, column 5, all of which the repaint has to carry over.
    output("\x1b[1;31mhello\x1b[0m\r\n");
    output("  world\x1b[3;5H");
    auto viewer = peer();
    viewer_attach(state, viewer.conn, 0);

    auto size = viewer.next();
    ASSERT_EQ(size.kind, "size");
    EXPECT_EQ(plain(size.payload), plain(Json{{"session_id", 9}, {"rows", 24}, {"cols", 80}}));
    auto repaint = viewer.next_output();
    EXPECT_TRUE(repaint.sync);
    // A repaint bears the seq of the last output it contains, here 1, so the live frame that
    // follows is 2 with no gap or repeat.
    EXPECT_EQ(repaint.seq, 1u);
    term::Screen copy(24, 80);
    // The copy starts with stray text and reverse video switched on, so the repaint matches only
    // if it clears the screen and resets the attributes itself.
    copy.feed("garbage that the repaint must wipe\x1b[7m");
    copy.feed(*proto::b64_decode(repaint.data_b64));
    EXPECT_TRUE(copy.same_visible_screen(*state.screen));

    output("live");
    auto live = viewer.next_output();
    EXPECT_FALSE(live.sync);
    EXPECT_EQ(live.seq, 2u);
}

TEST_F(SessionAttach, AFullViewerQueueIsEvictedAndToldSo) {
    // The queue holds one envelope and no writer drains it, so the first event fills it and the
    // second cannot be queued. stuck shares its queue and flag with the copy in the list through
    // shared_ptr, so both can still be examined once that copy is erased.
    SessionState::Viewer stuck{7, 1, std::make_shared<WriterQueue<Envelope>>(1),
                               std::make_shared<std::atomic<bool>>(false), {}};
    state.viewers.push_back(stuck);
    viewers_fan_out(state, output_event(9, 0, "a"));
    EXPECT_EQ(state.viewers.size(), 1u);
    viewers_fan_out(state, output_event(9, 1, "b"));
    EXPECT_TRUE(state.viewers.empty());
    EXPECT_TRUE(stuck.evicted->load());
    // The writer drains what was queued, then sends its last frame.
    auto viewer = peer();
    // Called on the test's own thread, so it must return by itself once the queue is drained.
    // Event 1 was never queued, which is why only seq 0 comes before the eviction notice.
    viewer_writer(viewer.conn, 9, {}, stuck.queue, stuck.evicted);
    EXPECT_EQ(viewer.next_output().seq, 0u);
    auto last = viewer.next();
    EXPECT_EQ(last.kind, "viewer_evicted");
    EXPECT_EQ(plain(last.payload), plain(Json{{"session_id", 9}}));
}

TEST_F(SessionAttach, ATakeDisplacesTheControllerNamingTheTaker) {
    output("one");
    auto alice = peer();
    auto bob = peer();
    // The 1 after the name is the generation, logged as old_gen when bob takes over. Alice asks
    // for live output only, so no replay comes before her displaced frame.
    SubscribeReq first{9, live_only_from_seq, AttachIntent::Control, std::string("alice"), 1, {}, false};
    auto a = subscribe_arbitrate(state, alice.conn, first, std::nullopt, sink());
    EXPECT_EQ(a.outcome, SubscribeOutcome::controller());
    EXPECT_TRUE(controller_holds(state, alice.conn->id()));

    // Generation 0 is lower than alice's 1, yet the take succeeds: this intent is not held back by
    // an older number.
    SubscribeReq take{9, 0, AttachIntent::Take, std::string("bob"), 0, {}, false};
    auto b = subscribe_arbitrate(state, bob.conn, take, std::nullopt, sink());
    EXPECT_EQ(b.outcome, SubscribeOutcome::took_control());
    EXPECT_EQ(b.decision, SubscribeDecision::Took);
    EXPECT_TRUE(controller_holds(state, bob.conn->id()));
    EXPECT_FALSE(controller_holds(state, alice.conn->id()));

    auto displaced = alice.next();
    EXPECT_EQ(displaced.kind, "displaced");
    EXPECT_EQ(plain(displaced.payload), plain(Json{{"session_id", 9}, {"by", "bob"}}));
    // Bob asked from 0: a repaint of the screen so far.
    auto replay = bob.next_output();
    EXPECT_TRUE(replay.sync);
    EXPECT_EQ(replay.seq, 0u);

    auto decisions = lines->starting("SUBSCRIBE_DECISION");
    ASSERT_EQ(decisions.size(), 2u);
    // Entry 0 is alice's own subscribe. The take's line names both sides, the taker with its
    // connection and the holder it displaced.
    EXPECT_EQ(decisions[1],
              fmt::format("SUBSCRIBE_DECISION: session=9 endpoint=ep by=bob conn={} intent=take old_by=alice "
                          "old_gen=1 req_gen=0 decision=took",
                          bob.conn->id()));
}

TEST_F(SessionAttach, AStaleUnsubscribeKeepsTheNewerLease) {
    auto alice = peer();
    SubscribeReq sub{9, live_only_from_seq, AttachIntent::Control, std::string("alice"), 4, {}, false};
    subscribe_arbitrate(state, alice.conn, sub, std::nullopt, sink());
    // Generation 3 belongs to an earlier lease on the same connection, so it must not end the one
    // made with 4. Only the matching number releases control.
    session_unsubscribe(state, alice.conn->id(), 3);
    EXPECT_TRUE(controller_holds(state, alice.conn->id()));
    session_unsubscribe(state, alice.conn->id(), 4);
    EXPECT_FALSE(state.controller);
}

TEST_F(SessionAttach, AResizeReplaysItsCaptureToTheControllerAndRepaintsViewers) {
    output("before");
    auto ctl = peer();
    auto viewer = peer();
    controller_attach(state, ctl.conn, ControllerClaim{}, false, sink());
    // from_seq 0 gives the controller a repaint first.
    EXPECT_TRUE(ctl.next_output().sync);
    // Asking for live output only brings the size but no repaint, so the next frame this viewer
    // reads comes from the resize.
    viewer_attach(state, viewer.conn, live_only_from_seq);
    EXPECT_EQ(viewer.next().kind, "size");

    ASSERT_TRUE(resize_transition_begin(state, 30, 100));
    EXPECT_FALSE(resize_transition_begin(state, 31, 101));
    // Sent as seqs 1 and 2 while the transition is open, these are held back and later reach the
    // controller as one chunk, "older", numbered 2.
    output("old");
    output("er");
    resize_transition_settle(state);
    // The settle, not the commit, resizes the screen, so "new" is already drawn at 30 by 100.
    EXPECT_EQ(state.screen->rows(), 30);
    output("new");
    resize_transition_commit(state);

    EXPECT_FALSE(state.capture);
    EXPECT_EQ(session_geometry(state), (TermGeometry{30, 100, 1}));
    // Seqs 0 to 3 are used, so the point is the next one, 4. By the replay rule tested above, a
    // later attach asking for less than 4 gets a repaint instead of retained chunks.
    EXPECT_EQ(state.repaint_point, 4u);
    auto first = ctl.next_output();
    EXPECT_TRUE(first.sync);
    EXPECT_EQ(first.seq, 2u);
    EXPECT_EQ(*proto::b64_decode(first.data_b64), "older");
    auto second = ctl.next_output();
    EXPECT_EQ(second.seq, 3u);
    EXPECT_EQ(*proto::b64_decode(second.data_b64), "new");

    // Viewers get no captured chunks: the new size comes first, then one repaint whose seq 3
    // covers all output so far.
    auto size = viewer.next();
    ASSERT_EQ(size.kind, "size");
    EXPECT_EQ(plain(size.payload), plain(Json{{"session_id", 9}, {"rows", 30}, {"cols", 100}}));
    auto repaint = viewer.next_output();
    EXPECT_TRUE(repaint.sync);
    EXPECT_EQ(repaint.seq, 3u);
}

}  // namespace
}  // namespace vyn::broker
