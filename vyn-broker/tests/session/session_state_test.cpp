#include "vyn/broker/session/session_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/session/screen_rest.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/session_records.hpp"

namespace vyn::broker::state_test {
namespace {

SessionState::Viewer viewer(std::uint64_t conn, std::size_t capacity) {
    return {conn, conn, std::make_shared<WriterQueue<Envelope>>(capacity),
            std::make_shared<std::atomic<bool>>(false), {}};
}

std::vector<Envelope> drain(WriterQueue<Envelope>& queue) {
    queue.close();
    std::vector<Envelope> out;
    while (auto e = queue.pop())
        out.push_back(std::move(*e));
    return out;
}

TEST(SessionState, OutputIsNumberedKeptWithinTheCapacityAndDrawnOnTheScreen) {
    auto session = session_state_new(7, 3, "alpha", 4, 20);
    auto state = session_state_lock(*session, {}, 7);
    for (std::string_view chunk : {"a", "b", "c", "d\r\n", "e"})
        session_output_publish(*state, chunk);
    EXPECT_EQ(state->next_output_seq, 5u);
    ASSERT_EQ(state->ring.size(), 3u);
    EXPECT_EQ(state->ring.front().seq, 2u);
    EXPECT_FALSE(output_ring_torn(*state));
    EXPECT_EQ(output_text_since(*state, 0), "cd\r\ne");
    EXPECT_EQ(output_text_since(*state, 3), "d\r\ne");
    EXPECT_EQ(output_text_since(*state, 9), "");
    EXPECT_EQ(output_chunks_since(*state, 4).size(), 1u);
    EXPECT_EQ(state->screen->row_text(0), "abcd");
    EXPECT_EQ(state->screen->row_text(1), "e");
}

TEST(SessionState, AViewerThatCannotKeepUpIsEvictedAndTheRestHearTheExit) {
    auto session = session_state_new(7, 16, "alpha", 4, 20);
    auto state = session_state_lock(*session, {}, 7);
    state->viewers.push_back(viewer(1, 1));
    state->viewers.push_back(viewer(2, 8));
    auto slow = state->viewers[0], fast = state->viewers[1];
    auto controller = std::make_shared<WriterQueue<ControllerMsg>>(controller_queue_capacity);
    SessionState::Controller slot;
    slot.conn_id = 3;
    slot.link = std::make_shared<ControllerLink>();
    slot.queue = controller;
    state->controller = slot;

    session_output_publish(*state, "one");
    session_output_publish(*state, "two");  // the slow viewer's queue is full
    EXPECT_TRUE(slow.evicted->load());
    ASSERT_EQ(state->viewers.size(), 1u);
    EXPECT_EQ(drain(*slow.queue).size(), 1u);

    session_exit_publish(*state, 3);
    EXPECT_TRUE(state->viewers.empty());
    EXPECT_FALSE(state->controller.has_value());
    ASSERT_TRUE(state->exit.has_value());
    auto seen = drain(*fast.queue);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(proto::b64_decode(proto::decode_record<OutputEvent>(seen[1].payload)->data_b64).value(), "two");
    EXPECT_EQ(seen[2].kind, "exit");
    EXPECT_EQ(seen[2].payload.dump(), R"({"session_id":7,"code":3})");
    std::vector<std::string> kinds;
    while (auto m = controller->pop())
        kinds.push_back(m->envelope.kind + ":" + std::to_string(m->seq));
    EXPECT_EQ(kinds, (std::vector<std::string>{"output:0", "output:1", "exit:0"}));
}

// A small live chunk for a controller whose writer has nothing in hand goes
// straight to its connection; anything else keeps the queue's order.
TEST(SessionState, ALiveChunkSkipsAnIdleControllersWriterButNeverOvertakesIt) {
    testing::TempRuntime rt;
    auto [client, server] = testing::connected_pair();
    auto [recv, send] = split(std::move(server));
    auto conn = conn_open(std::move(send), {std::chrono::seconds(60), nullptr, [](std::string_view) {}});
    auto session = session_state_new(7, 16, "alpha", 4, 20);
    auto state = session_state_lock(*session, {}, 7);
    auto queue = std::make_shared<WriterQueue<ControllerMsg>>(controller_queue_capacity);
    SessionState::Controller slot;
    slot.conn_id = conn->id();
    slot.conn = conn;
    slot.link = std::make_shared<ControllerLink>();
    slot.queue = queue;
    state->controller = slot;

    session_output_publish(*state, "one");
    auto direct = read_frame(client, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(direct.has_value()) << direct.error().text();
    EXPECT_EQ(proto::decode_record<OutputEvent>(direct->payload)->seq, 0u);
    EXPECT_EQ(slot.link->resume.load(), 1u);

    // The writer holds a chunk: the next ones queue behind it, also once it let go.
    ASSERT_TRUE(queue->claim_idle());
    session_output_publish(*state, "two");
    queue->release();
    session_output_publish(*state, "three");
    // A large chunk with nothing queued is the writer's too.
    auto drained = std::make_shared<WriterQueue<ControllerMsg>>(controller_queue_capacity);
    state->controller->queue = drained;
    session_output_publish(*state, std::string(4096, 'x'));
    std::vector<std::uint64_t> queued;
    for (auto* q : {queue.get(), drained.get()}) {
        q->close();
        while (auto m = q->pop())
            queued.push_back(m->seq);
    }
    EXPECT_EQ(queued, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(slot.link->resume.load(), 1u);
}

struct ViewerEnd {
    Stream client;
    std::shared_ptr<BrokerConn> conn;
    SessionState::Viewer viewer;
};

// A viewer on a real connection; `client` is what its process would read.
ViewerEnd viewer_end(std::size_t capacity, std::string_view name) {
    auto [client, server] = testing::connected_pair(name);
    auto [recv, send] = split(std::move(server));
    auto conn = conn_open(std::move(send), {std::chrono::seconds(60), nullptr, [](std::string_view) {}});
    SessionState::Viewer v = viewer(conn->id(), capacity);
    v.conn = conn;
    return {std::move(client), conn, v};
}

std::uint64_t next_seq(const Stream& client) {
    auto frame = read_frame(client, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!frame) throw std::runtime_error(frame.error().text());
    return proto::decode_record<OutputEvent>(frame->payload)->seq;
}

std::vector<std::uint64_t> queued_seqs(WriterQueue<Envelope>& queue) {
    std::vector<std::uint64_t> out;
    for (auto& e : drain(queue))
        out.push_back(proto::decode_record<OutputEvent>(e.payload)->seq);
    return out;
}

// A small live chunk for a viewer whose writer has nothing in hand goes
// straight to its connection; anything else keeps the queue's order.
TEST(SessionState, ALiveChunkSkipsAnIdleViewersWriterButNeverOvertakesIt) {
    testing::TempRuntime rt;
    auto end = viewer_end(viewer_queue_capacity, "vyn-daemon-test-viewer-order.sock");
    auto session = session_state_new(7, 16, "alpha", 4, 20);
    auto state = session_state_lock(*session, {}, 7);
    state->viewers.push_back(end.viewer);
    auto& queue = *end.viewer.queue;

    session_output_publish(*state, "one");
    EXPECT_EQ(next_seq(end.client), 0u);

    // The writer holds a chunk: the next ones queue behind it, also once it let go.
    ASSERT_TRUE(queue.claim_idle());
    session_output_publish(*state, "two");
    queue.release();
    session_output_publish(*state, "three");
    // A large chunk is the writer's, and so is any other event.
    session_output_publish(*state, std::string(4096, 'x'));
    EXPECT_EQ(queued_seqs(queue), (std::vector<std::uint64_t>{1, 2, 3}));
    ASSERT_EQ(state->viewers.size(), 1u);
}

// A viewer that stopped reading takes its chunks on its queue until it is
// evicted; the terminal's reader never waits for it, and a viewer that reads
// gets every chunk at once, in order.
TEST(SessionState, AViewerThatStoppedReadingNeitherStallsTheOutputNorTheOtherViewers) {
    testing::TempRuntime rt;
    auto stuck = viewer_end(4, "vyn-daemon-test-viewer-stuck.sock");
    auto reading = viewer_end(viewer_queue_capacity, "vyn-daemon-test-viewer-reading.sock");
    // The stuck viewer's socket is full: nothing more goes in without a wait.
    const auto filler = output_event(7, 0, std::string(1000, 'f'));
    std::size_t filled = 0;
    while (filled < 100'000) {
        auto put = stuck.conn->checkout_now(filler);
        ASSERT_TRUE(put.has_value()) << put.error().text();
        if (*put == CheckoutResult::Busy) break;
        ++filled;
    }
    ASSERT_LT(filled, 100'000u);

    auto session = session_state_new(7, 16, "alpha", 4, 20);
    auto state = session_state_lock(*session, {}, 7);
    state->viewers.push_back(stuck.viewer);
    state->viewers.push_back(reading.viewer);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        session_output_publish(*state, "chunk " + std::to_string(i));
    // A write that waited for the stuck viewer would wait out its 60 s bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    EXPECT_TRUE(stuck.viewer.evicted->load());
    ASSERT_EQ(state->viewers.size(), 1u);
    EXPECT_EQ(state->viewers[0].conn_id, reading.conn->id());
    EXPECT_EQ(queued_seqs(*stuck.viewer.queue), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    for (std::uint64_t seq = 0; seq < 5; ++seq)
        EXPECT_EQ(next_seq(reading.client), seq);
    EXPECT_TRUE(queued_seqs(*reading.viewer.queue).empty());
}

}  // namespace
}  // namespace vyn::broker::state_test

namespace vyn::broker::state_test {
namespace {

bool resting(Session& session) {
    auto state = session_state_lock(session, {}, 7);
    return state->screen->resting();
}

void publish(const std::shared_ptr<Session>& session, std::string_view bytes) {
    auto state = session_state_lock(*session, {}, 7);
    session_output_publish(*state, bytes);
    screen_rest_after_output(session, *state, {});
}

TEST(ScreenRestTimer, AScreenRestsOnceItsOutputIsQuietAndWakesWithTheNextOutput) {
    using namespace std::chrono_literals;
    auto session = session_state_new(7, 16, "alpha", 4, 80);
    publish(session, "\x1b[1mroot\x1b[0m$ ");
    // Output that keeps coming keeps the screen awake.
    const auto busy_until = std::chrono::steady_clock::now() + screen_rest_quiet + 500ms;
    while (std::chrono::steady_clock::now() < busy_until) {
        std::this_thread::sleep_for(100ms);
        publish(session, "x");
        EXPECT_FALSE(resting(*session));
    }
    const auto quiet_from = std::chrono::steady_clock::now();
    while (!resting(*session) && std::chrono::steady_clock::now() < quiet_from + screen_rest_quiet + 3s)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(resting(*session));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet_from, screen_rest_quiet - 150ms);

    publish(session, "\r\nnext");
    {
        auto state = session_state_lock(*session, {}, 7);
        EXPECT_FALSE(state->screen->resting());
        EXPECT_EQ(state->screen->row_text(0).substr(0, 7), "root$ x");
        EXPECT_EQ(state->screen->row_text(1), "next");
    }
    const auto again = std::chrono::steady_clock::now();
    while (!resting(*session) && std::chrono::steady_clock::now() < again + screen_rest_quiet + 3s)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(resting(*session));
}

}  // namespace
}  // namespace vyn::broker::state_test
