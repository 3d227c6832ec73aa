#include "vyn/broker/session/session_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "vyn/broker/attach_observer.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/session/line_shot.hpp"
#include "vyn/broker/session/session_attach.hpp"
#include "vyn/broker/session/session_events.hpp"
#include "vyn/broker/session/session_hand.hpp"
#include "vyn/term/handed_terminal.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/obs_tap.hpp"

namespace vyn::broker {

std::shared_ptr<Session> session_state_new(std::uint64_t session_id, std::size_t capacity,
                                           std::string endpoint, std::uint16_t rows, std::uint16_t cols) {
    auto session = std::make_shared<Session>(capacity);
    SessionState& state = session->state;
    state.session_id = session_id;
    state.endpoint = std::move(endpoint);
    state.rows = rows;
    state.cols = cols;
    state.screen.emplace(rows, cols);
    // The program's prompt report rewrites it each time the prompt shows.
    if (!state.endpoint.empty())
        if (auto dir = store::endpoint_dir(state.endpoint))
            session->person_line.watch_prompt(state.endpoint, *dir / ".idle");
    // The line lives inside the session, so it never outlives what it looks at.
    Session* const raw = session.get();
    LineScreen screen;
    screen.sight = [raw](std::uint64_t shot) -> std::optional<LineSight> {
        auto locked = session_state_lock(*raw, stderr_line_sink(), raw->state.session_id);
        if (!locked->screen) return std::nullopt;
        LineSight sight;
        line_shot_sight(locked->line_shots, *locked->screen, shot, sight);
        sight.last_output = locked->last_output;
        sight.next_output_seq = locked->next_output_seq;
        return sight;
    };
    screen.shoot = [raw](std::uint64_t shot, bool at_prompt) {
        raw->state.line_shots.asked.store(shot << 1 | (at_prompt ? 1 : 0), std::memory_order_release);
    };
    screen.relook = [raw] { raw->state.line_shots.relook.store(true, std::memory_order_release); };
    screen.wait = [raw](std::uint64_t seq, LineClock::time_point deadline) {
        (void)session_output_wait(*raw, seq, deadline);
    };
    session->person_line.watch_screen(std::move(screen));
    return session;
}

bool output_ring_torn(const SessionState& state) {
    if (state.ring.size() > state.capacity) return true;
    if (state.ring.empty()) return false;
    if (state.ring.back().seq >= state.next_output_seq) return true;
    return state.ring.back().seq < state.ring.front().seq;
}

SessionGuard session_state_lock(Session& session, const LineSink& sink, std::uint64_t session_id) {
    std::unique_lock lock(session.mu);
    if (session.poisoned) {
        session.poisoned = false;
        SessionState& state = session.state;
        if (output_ring_torn(state)) {
            sink_line(sink, fmt::format(
                                "broker: session {} output ring was torn by a poison-recover (had {} chunks, "
                                "next_seq {}); reset to empty — scrollback self-heals on the next output "
                                "[REQ-HAZARD-BROKER-FLOOR-LOCK-POISON]",
                                session_id, state.ring.size(), state.next_output_seq));
            state.ring.clear();
        }
    }
    return SessionGuard(session, std::move(lock));
}

void viewers_detach(SessionState& state, std::uint64_t conn_id) {
    const auto left = std::erase_if(state.viewers, [&](SessionState::Viewer& v) {
        if (v.conn_id != conn_id) return false;
        v.queue->close();
        return true;
    });
    if (left != 0) attach_observer_poke();
}

void session_detach(SessionState& state, std::uint64_t conn_id) {
    viewers_detach(state, conn_id);
    if (state.controller && state.controller->conn_id == conn_id) {
        controller_hand_back(state);
        state.controller->queue->close();
        state.controller.reset();
        attach_observer_poke();
    }
}

std::vector<OutputChunk> output_chunks_since(const SessionState& state, std::uint64_t from_seq) {
    std::vector<OutputChunk> out;
    // The ring is in sequence order: skip to the first chunk at or past `from_seq`.
    auto first = std::partition_point(state.ring.begin(), state.ring.end(),
                                      [&](const OutputChunk& c) { return c.seq < from_seq; });
    out.assign(first, state.ring.end());
    return out;
}

std::string output_text_since(const SessionState& state, std::uint64_t seq) {
    std::string text;
    auto first = std::partition_point(state.ring.begin(), state.ring.end(),
                                      [&](const OutputChunk& c) { return c.seq < seq; });
    for (auto it = first; it != state.ring.end(); ++it)
        text += it->bytes;
    return text;
}

LiveSessionView live_session_view(const SessionRow& row, SteadyTime now) {
    LiveSessionView view;
    view.session_id = row.id;
    view.pid = row.pid;
    view.recorded_start = row.recorded_start;
    view.has_adapter = !row.adapter.empty();
    auto age = now > row.inserted_at ? now - row.inserted_at : SteadyTime::duration::zero();
    view.age_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    return view;
}

namespace {

// Output up to this size, what a person's typing echoes, may skip the writer
// threads of the controller and the viewers.
constexpr std::size_t direct_output_limit = 1024;

// A live chunk for a controller whose writer has nothing queued or in hand goes
// to the connection from the terminal's reader itself, when the socket takes it
// without waiting; the writer thread is then not woken. Else it is queued.
void controller_send(SessionState::Controller& controller, ControllerMsg message, std::size_t size) {
    if (size <= direct_output_limit && controller.queue->claim_idle()) {
        auto conn = controller.conn.lock();
        auto written = conn ? conn->checkout_now(message.envelope)
                            : std::expected<CheckoutResult, IoError>(CheckoutResult::Busy);
        if (written && *written == CheckoutResult::Sent) {
            std::uint64_t expected = message.seq;
            controller.link->resume.compare_exchange_strong(expected, message.seq + 1);
            controller.queue->release();
            return;
        }
        // Busy, or a failed write the writer meets again on its own write.
        controller.queue->release(std::move(message));
        return;
    }
    // A controller that falls this far behind is evicted by the stall check;
    // what it misses stays in the ring for its resume.
    (void)controller.queue->push(std::move(message));
}

// The same for a controller that reads binary frames: an echo goes out from a
// frame made on the stack, with neither JSON nor Base64 nor an allocation;
// only a chunk that must wait for the writer is copied into its queue.
void controller_send_binary(SessionState::Controller& controller, std::uint64_t session_id, std::uint64_t seq,
                            std::string_view bytes) {
    if (bytes.size() <= direct_output_limit && controller.queue->claim_idle()) {
        std::array<char, binary_frame_prefix + direct_output_limit> frame;
        const auto prefix = binary_frame_prefix_of(BinaryKind::Output, session_id, seq, bytes.size());
        std::copy(prefix.begin(), prefix.end(), frame.begin());
        std::copy(bytes.begin(), bytes.end(), frame.begin() + prefix.size());
        auto conn = controller.conn.lock();
        auto written = conn ? conn->checkout_now_encoded(std::string_view(frame.data(), prefix.size() + bytes.size()))
                            : std::expected<CheckoutResult, IoError>(CheckoutResult::Busy);
        if (written && *written == CheckoutResult::Sent) {
            std::uint64_t expected = seq;
            controller.link->resume.compare_exchange_strong(expected, seq + 1);
            controller.queue->release();
            return;
        }
        controller.queue->release(
            ControllerMsg{ControllerMsg::Kind::Live, seq, {}, binary_frame_encode(BinaryKind::Output, session_id, seq, bytes)});
        return;
    }
    (void)controller.queue->push(
        ControllerMsg{ControllerMsg::Kind::Live, seq, {}, binary_frame_encode(BinaryKind::Output, session_id, seq, bytes)});
}

}  // namespace

bool session_output_wait(Session& session, std::uint64_t seq, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(session.mu);
    const auto grew = session.state.output_grew;
    return grew->wait_until(lock, deadline, [&] { return session.state.next_output_seq > seq; });
}

std::uint64_t session_output_publish(SessionState& state, std::string_view bytes) {
    // What the terminal wrote, as it came, before any client sees it.
    store::obs_byte_tap(state.session_id, "raw", bytes);
    const std::uint64_t seq = state.next_output_seq++;
    // The clients first: a person's echo waits for this write, and not for
    // the ring or the screen model, which no one sees before the session's
    // lock is let go. While a resize is in flight the output is held, and
    // goes out when it ends.
    if (!state.capture && (state.controller || !state.viewers.empty())) {
        // The envelope is made only for a client that reads one.
        std::optional<Envelope> event;
        const auto envelope = [&]() -> const Envelope& {
            if (!event) event = output_event(state.session_id, seq, bytes);
            return *event;
        };
        if (state.controller && state.controller->handed) {
            // The controller's own terminal, from this thread: its process is not woken.
            state.controller->handed->output(seq, bytes);
            auto& resume = state.controller->link->resume;
            for (std::uint64_t at = resume.load(); at < seq + 1 && !resume.compare_exchange_weak(at, seq + 1);) {
            }
        } else if (state.controller && state.controller->binary && bytes.size() <= binary_frame_data_bytes) {
            store::obs_byte_tap(state.session_id, "frame", bytes);
            controller_send_binary(*state.controller, state.session_id, seq, bytes);
        } else if (state.controller) {
            controller_send(*state.controller, ControllerMsg{ControllerMsg::Kind::Live, seq, envelope()}, bytes.size());
        }
        if (!state.viewers.empty()) viewers_fan_out(state, envelope(), bytes.size() <= direct_output_limit);
    }
    state.ring.push_back(OutputChunk{seq, std::string(bytes)});
    while (state.ring.size() > state.capacity)
        state.ring.pop_front();
    state.output_grew->notify_all();
    if (state.screen) {
        // A line's first key asked for the screen as it was before anything
        // was drawn for it: this output may be the first.
        if (state.line_shots.asked.load(std::memory_order_acquire) != 0)
            line_shot_take(state.line_shots, *state.screen);
        state.screen->feed(bytes);
    }
    if (state.line_shots.relook.load(std::memory_order_acquire) && state.line_relook &&
        state.line_shots.relook.exchange(false, std::memory_order_acq_rel))
        state.line_relook();
    if (state.capture) {
        capture_mark_seq(*state.capture, seq);
        capture_append(*state.capture, bytes);
    }
    return seq;
}

void session_exit_publish(SessionState& state, std::optional<std::int32_t> code) {
    state.exit = SessionExit{code};
    Envelope event = envelope_of<kind::Exit>(ExitEvent{state.session_id, code});
    if (state.controller) {
        // What the terminal had not shown goes ahead of the end.
        controller_hand_back(state);
        (void)state.controller->queue->push(ControllerMsg{ControllerMsg::Kind::Other, 0, event});
        state.controller->queue->close();
        state.controller.reset();
    }
    for (auto& viewer : state.viewers) {
        (void)viewer.queue->push(event);
        viewer.queue->close();
    }
    state.viewers.clear();
}

void controller_attach(SessionState& state, ControllerAttach request) {
    ControllerClaim claim{std::move(request.by), request.gen, request.from_seq, request.seal_ceremony,
                          std::nullopt};
    controller_attach(state, request.conn, claim, false, request.sink);
}

}  // namespace vyn::broker
