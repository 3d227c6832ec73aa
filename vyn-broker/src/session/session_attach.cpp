/*
 * Seats connections on a session as viewers or as its one controller, and carries the session
 * through a resize. An attach chooses its replay, claims a new queue, enters the seat in the state
 * and starts a detached writer that sends the replay ahead of live output. Nothing here locks the
 * state: callers hold its lock across the whole call, as broker_subscribe does.
 */
#include "vyn/broker/session/session_attach.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "vyn/broker/attach_observer.hpp"
#include "vyn/broker/session/session_events.hpp"
#include "vyn/broker/session/session_hand.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/term/screen.hpp"

namespace vyn::broker {

namespace {

std::string by_text(const std::optional<std::string>& by) {
    return by ? *by : std::string("local");
}

// The attach host subscribes for a peer under the node id its handshake
// proved, so a `by` of that form names the controller's node; the broker's
// socket admits only this user's processes, so the name is theirs to give.
std::optional<std::string> controller_node_of(const std::optional<std::string>& by) {
    // A controller without a node counts as local when broker_subscribe decides whether a terminal
    // may be handed over.
    if (!by || by->size() != 64 || !proto::is_lower_hex(*by)) return std::nullopt;
    return by;
}

// The writers end by themselves (their queue closes or a bounded write fails)
// and own everything they touch, so nobody needs to join them.
template <class F, class... Args>
void start_writer(F&& body, Args&&... args) {
    std::thread(std::forward<F>(body), std::forward<Args>(args)...).detach();
}

// Rendering waits until the closure is called, so a replay that needs no repaint costs none. The
// closure refers to `state` and must not outlive it.
ScreenRender screen_render(const SessionState& state) {
    return [&state] { return state.screen ? state.screen->render() : std::string(); };
}

AttachReplay replay_for(const SessionState& state, std::uint64_t from_seq) {
    return attach_replay_select(state.ring, state.next_output_seq, state.repaint_point, from_seq,
                                screen_render(state));
}

// Sends the controller what was captured during a resize, each chunk under its last seq. The first
// push that fails ends the flush, so no later chunk follows a missing one. Viewers get nothing
// from here; fan_out_repaint covers them.
void flush_capture(SessionState& state, const ResizeCapture& capture) {
    if (!state.controller) return;
    for (const auto& chunk : capture.chunks) {
        ControllerMsg message{ControllerMsg::Kind::Replayed, chunk.last_seq,
                              output_repaint_event(state.session_id, chunk.last_seq, chunk.bytes)};
        if (!state.controller->queue->push(std::move(message))) break;
    }
}

void fan_out_repaint(SessionState& state) {
    // With no output yet there is no last seq to stamp, and the subtraction below would wrap
    // around.
    if (state.next_output_seq == 0) return;
    viewers_fan_out(
        state, output_repaint_event(state.session_id, state.next_output_seq - 1, screen_render(state)()));
}

// Does nothing when the size already fits, so the call in a commit costs nothing after the settle
// has resized the screen.
void screen_fit(SessionState& state, std::uint16_t rows, std::uint16_t cols) {
    if (state.screen && (state.screen->rows() != rows || state.screen->cols() != cols))
        state.screen->resize(rows, cols);
}

}  // namespace

// Chooses what a new subscriber gets first: nothing, one repaint, or the exact chunks from its
// cursor on. With seqs 5 to 9 in the ring, next_output_seq 10 and repaint_point 0, a cursor of 7
// gets 7, 8 and 9; a cursor of 3 is lost and gets one repaint stamped 9; a cursor of 10 gets an
// empty replay.
AttachReplay attach_replay_select(const std::deque<OutputChunk>& ring, std::uint64_t next_output_seq,
                                  std::uint64_t repaint_point, std::uint64_t from_seq,
                                  const ScreenRender& render) {
    AttachReplay replay;
    if (from_seq == live_only_from_seq || next_output_seq == 0) return replay;
    // Output that is gone (dropped from the ring, or torn) cannot be replayed
    // without a hole that would draw a wrong screen: the repaint stands in for it.
    const bool lost = from_seq < next_output_seq && (ring.empty() || from_seq < ring.front().seq);
    // A resize commit moves repaint_point up to next_output_seq, so a cursor behind it is
    // repainted even when the ring still holds its chunks: they were drawn for the old size.
    if (from_seq == 0 || from_seq < repaint_point || lost) {
        replay.repaint = true;
        replay.chunks.push_back(OutputChunk{next_output_seq - 1, render ? render() : std::string()});
        return replay;
    }
    for (const auto& chunk : ring)
        if (chunk.seq >= from_seq) replay.chunks.push_back(chunk);
    return replay;
}

std::vector<Envelope> viewer_backlog(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols,
                                     const AttachReplay& replay) {
    std::vector<Envelope> backlog;
    backlog.reserve(replay.chunks.size() + 1);
    // The size goes first, so the viewer knows the grid before bytes drawn for it arrive.
    backlog.push_back(size_event(session_id, rows, cols));
    for (const auto& chunk : replay.chunks)
        backlog.push_back(replay.repaint ? output_repaint_event(session_id, chunk.seq, chunk.bytes)
                                         : output_event(session_id, chunk.seq, chunk.bytes));
    return backlog;
}

TermGeometry session_geometry(const SessionState& state) {
    return TermGeometry{state.rows, state.cols, state.geometry_epoch};
}

// The replay is chosen and the viewer listed under one hold of the state lock, so a chunk lands
// either in the backlog or in the queue, neither missed nor sent twice.
void viewer_attach(SessionState& state, const std::shared_ptr<BrokerConn>& conn, std::uint64_t from_seq) {
    auto replay = replay_for(state, from_seq);
    SessionState::Viewer viewer;
    viewer.conn_id = conn->id();
    viewer.vid = state.next_viewer_id++;
    viewer.queue = std::make_shared<WriterQueue<Envelope>>(viewer_queue_capacity);
    viewer.evicted = std::make_shared<std::atomic<bool>>(false);
    viewer.conn = conn;
    // Held by the writer until its backlog is out, so no live chunk overtakes it.
    (void)viewer.queue->claim_idle();
    // This copy shares its queue and evicted flag with the writer, which is how an eviction in
    // viewers_fan_out reaches that thread.
    state.viewers.push_back(viewer);
    attach_observer_poke();
    conn->append_label(
        fmt::format("viewer session={} endpoint={} vid={}", state.session_id, state.endpoint, viewer.vid));
    conn->lifecycle_event("viewer-attach", fmt::format("session={} vid={}", state.session_id, viewer.vid));
    start_writer(viewer_writer, conn, state.session_id,
                 viewer_backlog(state.session_id, state.rows, state.cols, replay), viewer.queue,
                 viewer.evicted);
}

// Puts a new controller in the seat after unseating the present one. The old writer is not joined:
// it learns of the change through its link and its queue, both of which it shares.
void controller_attach(SessionState& state, const std::shared_ptr<BrokerConn>& conn,
                       const ControllerClaim& claim, bool revoke_old, const LineSink& sink) {
    if (state.controller) {
        auto& old = *state.controller;
        // Marked before the queue is closed, so a writer woken by the close finds the revocation
        // already recorded.
        if (revoke_old) {
            std::lock_guard lock(old.link->mu);
            old.link->revoked = true;
            old.link->revoked_by = claim.by.value_or("");
        }
        // Comes before the reset, while state.controller still names the holder of a terminal that
        // was handed over.
        controller_hand_back(state);
        // Moving the old gate on stops a backlog still being written; closing the
        // queue ends the live loop.
        old.link->gate_token.fetch_add(1);
        old.queue->close();
        if (auto old_conn = old.conn.lock())
            old_conn->lifecycle_event(
                revoke_old ? "controller-revoked" : "controller-replaced",
                fmt::format("session={} taken_by={}", state.session_id, by_text(claim.by)));
        state.controller.reset();
    }
    auto replay = replay_for(state, claim.from_seq);
    SessionState::Controller controller;
    controller.conn_id = conn->id();
    controller.conn = conn;
    controller.by = claim.by;
    controller.gen = claim.gen;
    controller.from_seq = claim.from_seq;
    controller.node = claim.node;
    controller.seal_ceremony = claim.seal_ceremony;
    controller.binary = claim.binary;
    // The link's resume cursor starts at the replay's first seq: chunks 7 to 9 give 7, a repaint
    // stamped 9 gives 9, and an empty replay at next_output_seq 10 gives 10.
    controller.link = std::make_shared<ControllerLink>();
    // Live output is counted only when it follows on from the cursor, so the
    // cursor starts where this controller's output starts.
    controller.link->resume.store(replay.chunks.empty() ? state.next_output_seq : replay.chunks.front().seq);
    controller.queue = std::make_shared<WriterQueue<ControllerMsg>>(controller_queue_capacity);
    // Held by the writer until its replay is out, so no live chunk overtakes it.
    (void)controller.queue->claim_idle();
    state.controller = controller;
    attach_observer_poke();
    conn->append_label(fmt::format("controller session={} endpoint={} by={}", state.session_id,
                                   state.endpoint, by_text(claim.by)));
    conn->lifecycle_event("controller-attach", fmt::format("session={} endpoint={} by={}", state.session_id,
                                                           state.endpoint, by_text(claim.by)));
    ControllerWriterArgs args;
    args.session_id = state.session_id;
    args.conn = conn;
    // Moved only now, because the cursor above had to read the first chunk.
    args.backlog = std::move(replay.chunks);
    args.sync = replay.repaint;
    args.queue = controller.queue;
    args.link = controller.link;
    // The writer keeps the gate's value as of this start; the increment in a later takeover makes
    // the two differ.
    args.gate_token = controller.link->gate_token.load();
    args.sink = sink;
    start_writer(controller_writer, std::move(args));
}

// Decides on a snapshot of the present seat, logs the decision, then attaches. The lock must be
// held from snapshot to attach, or two claims could both be judged against the same old seat.
SubscribeResult subscribe_arbitrate(SessionState& state, const std::shared_ptr<BrokerConn>& conn,
                                    const SubscribeReq& req, const std::optional<EngineRoomSeat>& engine_room,
                                    const LineSink& sink) {
    std::optional<ControllerLease> lease;
    if (state.controller)
        lease = ControllerLease{state.controller->conn_id, state.controller->by, state.controller->gen,
                                state.controller->from_seq};
    ArbitrationRequest request{conn->id(), req.intent, req.by, req.gen, req.from_seq};
    const Arbitration decided = subscribe_decide(request, lease, state.viewers.size(), engine_room);
    sink_line(sink,
              fmt::format("SUBSCRIBE_DECISION: session={} endpoint={} by={} conn={} intent={} old_by={} "
                          "old_gen={} req_gen={} decision={}",
                          state.session_id, state.endpoint, by_text(req.by), conn->id(),
                          proto::enum_word(req.intent), lease ? by_text(lease->by) : std::string("none"),
                          lease ? lease->gen : 0, req.gen, subscribe_decision_word(decided.decision)));
    switch (decided.attach) {
        case Arbitration::Attach::Viewer:
            viewer_attach(state, conn, req.from_seq);
            break;
        case Arbitration::Attach::Controller:
            controller_attach(state, conn,
                              ControllerClaim{req.by, req.gen, req.from_seq, req.seal_ceremony,
                                              controller_node_of(req.by), req.binary},
                              decided.revoke_old, sink);
            break;
        case Arbitration::Attach::Nothing:
            break;
    }
    return SubscribeResult{decided.outcome, decided.decision};
}

// A gen other than the seated controller's marks a late request: if the seat is now at gen 5, an
// unsubscribe for gen 4 removes this connection's viewers and leaves the controller alone.
void session_unsubscribe(SessionState& state, std::uint64_t conn_id, std::optional<std::uint64_t> gen) {
    if (gen && state.controller && *gen != state.controller->gen) {
        viewers_detach(state, conn_id);
        return;
    }
    session_detach(state, conn_id);
}

// Gives the envelope to each viewer and drops those whose queue refuses it, so a slow viewer loses
// its seat and does not hold up the session. With `direct`, an idle viewer is written to on this
// thread first.
void viewers_fan_out(SessionState& state, const Envelope& envelope, bool direct) {
    const auto evicted = std::erase_if(state.viewers, [&](SessionState::Viewer& v) {
        if (direct) {
            // The claim keeps the writer out during the direct write, so both outcomes must
            // release it. The release that takes the envelope leaves it with the writer before
            // later output can be queued.
            if (auto conn = v.conn.lock(); conn && v.queue->claim_idle()) {
                auto written = conn->checkout_now(envelope);
                // Busy (a full socket, a write in hand), or a failed write
                // the writer meets again on its own: the writer's, in order.
                if (written && *written == CheckoutResult::Sent)
                    v.queue->release();
                else
                    v.queue->release(envelope);
                return false;
            }
        }
        if (v.queue->push(envelope)) return false;
        // Set before the close, so a writer that wakes on the closed queue can tell an eviction
        // from an ordinary end.
        v.evicted->store(true);
        v.queue->close();
        return true;
    });
    if (evicted != 0) attach_observer_poke();
}

bool controller_holds(const SessionState& state, std::uint64_t conn_id) {
    return state.controller && state.controller->conn_id == conn_id;
}

// Only the capture learns the new size here. The session keeps its old rows, cols and epoch until
// the commit, which is what an abort goes back to.
std::expected<void, std::string> resize_transition_begin(SessionState& state, std::uint16_t rows,
                                                         std::uint16_t cols) {
    return resize_transition_begin(state.capture, session_geometry(state), rows, cols);
}

// Called before the pty is resized, so that what the child redraws for the new size meets a screen
// that already has it.
void resize_transition_settle(SessionState& state) {
    if (!state.capture) return;
    resize_transition_settle(state.capture);
    screen_fit(state, state.capture->new_geometry.rows, state.capture->new_geometry.cols);
}

// Makes the new geometry the session's own. It is stored before size_event reads it, and viewers
// get the size before the repaint that needs it. From 24 rows at epoch 3 to 30 rows, with
// next_output_seq 10, the session ends at epoch 4 and repaint_point 10: a cursor of 9 is then
// repainted, one of 10 goes on live.
void resize_transition_commit(SessionState& state) {
    if (!state.capture) return;
    ResizeCapture capture = std::move(*state.capture);
    state.capture.reset();
    state.rows = capture.new_geometry.rows;
    state.cols = capture.new_geometry.cols;
    state.geometry_epoch = capture.new_geometry.epoch;
    screen_fit(state, state.rows, state.cols);
    flush_capture(state, capture);
    viewers_fan_out(state, size_event(state.session_id, state.rows, state.cols));
    if (state.next_output_seq > 0) state.repaint_point = state.next_output_seq;
    fan_out_repaint(state);
}

// Fits the screen back to the session's rows and cols, which still hold the old size. The
// controller gets the captured bytes here too, since that output did happen.
void resize_transition_abort(SessionState& state) {
    if (!state.capture) return;
    ResizeCapture capture = std::move(*state.capture);
    state.capture.reset();
    screen_fit(state, state.rows, state.cols);
    flush_capture(state, capture);
    // Viewers need a repaint only if a seq was marked during the transition; otherwise they have
    // missed nothing.
    if (capture.first_seq) fan_out_repaint(state);
}

}  // namespace vyn::broker
