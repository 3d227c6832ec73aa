#include "vyn/broker/session/session_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/engine_room.hpp"
#include "vyn/broker/seal_ceremony_host.hpp"
#include "vyn/broker/session/adapter_apply.hpp"
#include "vyn/broker/session/controller_input.hpp"
#include "vyn/broker/session/endpoint_input.hpp"
#include "vyn/broker/session/endpoint_stamp.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_attach.hpp"
#include "vyn/broker/session/session_events.hpp"
#include "vyn/broker/session/translation_lane.hpp"
#include "vyn/broker/session/user_input_report.hpp"
#include "vyn/broker/session/view_loop.hpp"
#include "vyn/broker/session/session_hand.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/session_end.hpp"
#include "vyn/sys/terminal_owner.hpp"
#include "vyn/term/pty.hpp"
#include "vyn/wire/input_path_codec.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker {

namespace {

std::string no_such_session(std::uint64_t id) {
    return fmt::format("no such session {}", id);
}

// A client on the session's own terminal would show the session its own
// screen: every chunk it writes there is the session's next output, which it
// is sent and writes again, without end.
// A test seam: a window from inside a session waits between its ring check
// and joining the session it watches, and the log says when.
void test_view_ring_delay(BrokerState& broker) {
    const auto ms = proto::tunable_number("VYN_TEST_VIEW_RING_DELAY_MS");
    if (!ms || *ms == 0) return;
    broker.sink(fmt::format("TEST_VIEW_RING_DELAY: {} ms", *ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(*ms)));
}

bool attach_from_inside(const SessionRow& row, std::optional<std::uint32_t> peer) {
    if (!peer || !row.pty || !row.pty->master) return false;
    const auto device = sys::pty_slave_device(row.pty->master->fd());
    return device && sys::process_on_terminal(*peer, *device);
}

}  // namespace

std::expected<void, std::string> broker_subscribe(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request<kind::Subscribe>(request);
    if (!req) return std::unexpected(req.error());
    auto row = broker.sessions.reachable_row(req->session_id);
    if (!row) return std::unexpected(no_such_session(req->session_id));
    if (attach_from_inside(*row, request.conn->peer_pid()))
        return std::unexpected(
            fmt::format("this runs inside the session of '{}' itself: its screen would be fed back into it; "
                        "attach from a terminal outside that session",
                        row->endpoint));
    // A window from inside another hosted session feeds this one's screen
    // into it: refused where that closes a ring of windows (view_loop.hpp).
    std::unique_lock<std::mutex> ring_check;
    if (const auto peer = request.conn->peer_pid())
        if (const auto host = view_host_of(broker, *peer)) {
            ring_check = std::unique_lock(broker.view_rings_mu);
            if (auto ring = view_loop_refusal(broker, *host, row->id)) return std::unexpected(std::move(*ring));
            broker.scopes.hosted_in(request.conn->id(), *host);
            test_view_ring_delay(broker);
        }
    std::optional<EngineRoomSeat> engine_room;
    std::optional<ControlsVerdict> controls;
    if (proto::is_engine_room_id(row->endpoint)) {
        EngineRoomSeat seat{store::local_node_id_or_empty(), false};
        // The seat's own rules come first and count nothing; only then is a
        // ticket spent or a code judged (outside the session's lock).
        const ArbitrationRequest probe{request.conn->id(), req->intent, req->by, req->gen, req->from_seq};
        if (!engine_room_entry_refused(probe, seat.local_node)) {
            controls = engine_room_controls_judge(broker, req->session_id, req->code);
            seat.admitted = controls->grant.has_value();
            if (!seat.admitted) {
                seat.refusal = controls->refusal;
                seat.refusal_decision = controls->unredeemed ? SubscribeDecision::EngineRoomAdmitUnredeemed
                                                             : SubscribeDecision::EngineRoomLocked;
            }
        }
        engine_room = std::move(seat);
    } else if (req->code && !req->code->empty()) {
        // Only the engine room is brought up with tickets; any other session
        // just notes a live one, and spends it.
        if (auto grant = broker.admission.redeem(req->session_id, *req->code, std::chrono::steady_clock::now()))
            controls = ControlsVerdict{std::nullopt, true, {}, false};
    }
    SubscribeResult result;
    bool binary = false;
    bool local = false;
    {
        auto state = session_state_lock(*row->session, broker.sink, row->id);
        result = subscribe_arbitrate(*state, request.conn, *req, engine_room, broker.sink);
        // What the seat holds now: a repeat that changed nothing keeps its own.
        binary = state->controller && state->controller->conn_id == request.conn->id() && state->controller->binary;
        // A node id names the party: this node's own is an rc here.
        local = binary && (!state->controller->node || *state->controller->node == store::local_node_id_or_empty());
    }
    // Joined (or not): a window checked after this one finds it.
    if (ring_check.owns_lock()) ring_check.unlock();
    const bool took_seat = result.outcome.kind == SubscribeOutcome::Kind::Controller ||
                           result.outcome.kind == SubscribeOutcome::Kind::TookControl;
    binary = binary && took_seat;
    std::optional<std::string> note;
    if (controls && controls->by_ticket && took_seat) note = "taking its controls.";
    if (controls && controls->grant && took_seat && result.decision != SubscribeDecision::Idempotent) {
        // The controller that was taken from leaves its empowerments behind.
        if (result.decision == SubscribeDecision::Took) engine_room_authority_drop(row->endpoint, broker.sink);
        engine_room_take_controls_effects(broker, *controls->grant);
    }
    // A binary controller of this node may hand its terminal over: it passes
    // descriptors on this socket and reads its hand-back in binary's stead.
    send_envelope(*request.conn,
                  subscribed_event(req->session_id, result.outcome, std::move(note), binary, binary && local));
    broker.scopes.attach_session(request.conn->id(), req->session_id);
    return {};
}

std::expected<void, std::string> broker_unsubscribe(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request<kind::Unsubscribe>(request);
    if (!req) return std::unexpected(req.error());
    auto row = broker.sessions.reachable_row(req->session_id);
    if (!row) {
        broker.sink(fmt::format("DBG unsubscribe: no session {}", req->session_id));
        return {};
    }
    std::optional<RecordStamp> stamp;
    {
        auto state = session_state_lock(*row->session, broker.sink, row->id);
        const bool held =
            controller_holds(*state, request.conn->id()) ||
            std::any_of(state->viewers.begin(), state->viewers.end(),
                        [&](const SessionState::Viewer& v) { return v.conn_id == request.conn->id(); });
        const bool controlled = controller_holds(*state, request.conn->id());
        session_unsubscribe(*state, request.conn->id(), req->gen);
        const bool released = controlled && !controller_holds(*state, request.conn->id());
        if (held) request.conn->lifecycle_event("session-detach", fmt::format("session={}", row->id));
        if (released && proto::is_engine_room_id(row->endpoint))
            engine_room_authority_drop(row->endpoint, broker.sink);
        if (held) stamp = record_stamp_of(*state, row->endpoint);
    }
    // The record says at once who drives the session now, before this
    // connection's next request is read: a control attach reads its driver
    // there, and one made just after a detach found the window that left.
    if (stamp) (void)endpoint_record_stamp(*stamp, broker.sink);
    // After the detach and outside the session's lock: the ceremonies this
    // connection took part in end too.
    seal_ceremonies_abort_for_conn(broker, request.conn->id());
    return {};
}

std::expected<void, std::string> broker_input(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request<kind::Input>(request);
    if (!req) return std::unexpected(req.error());
    auto bytes = proto::b64_decode(req->data_b64);
    if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", bytes.error().text()));
    auto row = broker.sessions.reachable_row(req->session_id);
    if (!row) return std::unexpected(no_such_session(req->session_id));
    bool holds = false;
    {
        auto state = session_state_lock(*row->session, broker.sink, row->id);
        holds = controller_holds(*state, request.conn->id());
    }
    if (input_rc_displaced(req->minter, holds)) return std::unexpected(input_displaced_text(req->session_id));
    // A full queue drops the bytes and raises the endpoint's backpressure flag;
    // that is the queue's answer, not this request's. While a message is being
    // typed the bytes wait in the lane's hold buffer and follow it.
    auto write = [&] {
        person_keys(row->session, row->lane, row->input.get(), *bytes, broker.line_freed);
    };
    auto applied = input_apply(*broker.journal, *req, write);
    if (!applied) return std::unexpected(applied.error());
    if (*applied)
        send_envelope(*request.conn,
                      applied_event((*applied)->session_id, (*applied)->op_id, (*applied)->applied_now));
    return {};
}

std::expected<void, std::string> broker_keys(BrokerState& broker, const BrokerConn& conn, std::uint64_t session_id,
                                             std::string_view bytes) {
    auto route = broker.sessions.input_route(session_id);
    if (!route) return std::unexpected(no_such_session(session_id));
    bool holds = false;
    {
        auto state = session_state_lock(*route->session, broker.sink, session_id);
        holds = controller_holds(*state, conn.id());
    }
    if (!holds) return std::unexpected(input_displaced_text(session_id));
    person_keys(route->session, route->lane, route->input.get(), bytes, broker.line_freed);
    return {};
}

std::expected<void, std::string> broker_resize(BrokerState& broker, const BrokerRequest& request,
                                               const WaitClock& clock) {
    auto req = decode_request<kind::Resize>(request);
    if (!req) return std::unexpected(req.error());
    auto row = broker.sessions.reachable_row(req->session_id);
    if (!row) return std::unexpected(no_such_session(req->session_id));
    Session& session = *row->session;
    auto locked = [&] { return session_state_lock(session, broker.sink, row->id); };
    {
        auto state = locked();
        if (!controller_holds(*state, request.conn->id())) return std::unexpected(std::string(resize_not_controller));
        // The screen is redrawn for the new size through the controller: a
        // terminal it handed over comes back first.
        controller_hand_back(*state);
    }
    auto admitted =
        resize_admit_wait(clock, [&] { return resize_transition_begin(*locked(), req->rows, req->cols); });
    if (!admitted) return std::unexpected(admitted.error());
    (void)resize_settle_wait(
        clock, [&] { return locked()->next_output_seq; }, broker.sink);
    resize_transition_settle(*locked());
    std::expected<void, std::error_code> resized;
    if (row->pty) resized = term::pty_resize(*row->pty, req->rows, req->cols);
    if (!resized) {
        resize_transition_abort(*locked());
        return std::unexpected(fmt::format("resize failed: {}", resized.error().message()));
    }
    test_resize_window_sleep(clock);
    resize_transition_commit(*locked());
    return {};
}

std::expected<void, std::string> broker_kill(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request<kind::Kill>(request);
    if (!req) return std::unexpected(req.error());
    // The table stays locked while the child is signalled, so the row cannot be
    // reused under the kill.
    std::lock_guard table(broker.sessions.mu);
    auto row = broker.sessions.rows.find(req->session_id);
    if (row == broker.sessions.rows.end()) return std::unexpected(no_such_session(req->session_id));
    if (row->second.child) {
        if (auto killed = row->second.child->kill(); !killed)
            return std::unexpected(fmt::format("kill failed: {}", killed.error()));
    }
    return {};
}

std::expected<void, std::string> broker_teardown(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request<kind::SessionTeardown>(request);
    if (!req) return std::unexpected(req.error());
    std::optional<std::string> endpoint = req->endpoint;
    if (endpoint && endpoint->empty()) endpoint.reset();
    std::optional<std::uint32_t> pid;
    std::shared_ptr<SessionChild> child;
    {
        std::lock_guard table(broker.sessions.mu);
        const SessionRow* match = nullptr;
        // The id names one session exactly; the endpoint is only a fallback when
        // no id is given, so a request naming two sessions never kills the wrong tree.
        if (req->session_id) {
            auto it = broker.sessions.rows.find(*req->session_id);
            if (it != broker.sessions.rows.end()) match = &it->second;
        } else if (endpoint) {
            for (auto& [id, row] : broker.sessions.rows) {
                if (row.endpoint == *endpoint) {
                    match = &row;
                    break;
                }
            }
        }
        if (!match) return {};
        pid = match->pid;
        child = match->child;
    }
    // A harness gets the hangup a closing terminal gives, and time to save its
    // state, before anything is killed; the connection that asked waits, and
    // its next request (the stop's "sessions" poll) is answered after. The row
    // outlives the reap by the output drain, so the pid is signalled only
    // through the child, while it is still unreaped.
    if (pid && child) {
        (void)sys::end_session_tree(static_cast<sys::Pid>(*pid), [&](const std::function<void()>& act) {
            return child->while_unreaped(act);
        });
    }
    if (child) (void)child->kill();
    return {};
}

void broker_sessions_reply(BrokerState& broker, const BrokerRequest& request) {
    auto now = std::chrono::steady_clock::now();
    SessionsReply answer;
    std::vector<RecordStamp> stamps;
    // A caller that names its endpoint gets that endpoint's rows alone: a
    // start asks once per session it starts, and each listed row costs a look
    // at that endpoint's record below.
    std::optional<std::string> only;
    if (request.envelope.payload.is_object())
        if (auto asked = proto::decode_record<SessionsReq>(request.envelope.payload))
            only = std::move(asked->endpoint);
    answer.bringing_up = broker.bring_up.pending(now);
    if (only)
        std::erase_if(answer.bringing_up, [&](const std::string& endpoint) { return endpoint != *only; });
    for (auto& row : only ? broker.sessions.rows_of(*only) : broker.sessions.rows_copy()) {
        SessionInfo info;
        info.session_id = row.id;
        info.endpoint = row.endpoint;
        info.adapter = row.adapter;
        info.pid = row.pid;
        info.spawned_ms_ago = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - row.inserted_at).count());
        if (row.session) {
            auto state = session_state_lock(*row.session, broker.sink, row.id);
            if (state->controller) {
                info.resume_seq = state->controller->link->resume.load();
                info.controller_by = state->controller->by;
            }
            if (auto stamp = record_stamp_of(*state, row.endpoint)) stamps.push_back(std::move(*stamp));
        }
        answer.sessions.push_back(std::move(info));
    }
    send_envelope(*request.conn, envelope_of<kind::SessionsReply>(answer));
    for (const auto& stamp : stamps) (void)endpoint_record_stamp(stamp, broker.sink);
}

void broker_user_input_report(BrokerState& broker, const BrokerRequest& request) {
    UserInputReported answer;
    auto report = proto::decode_record<UserInputReport>(request.envelope.payload);
    if (!report) {
        answer.declined = fmt::format("bad USER_INPUT report: {}", report.error().text());
    } else if (auto row = broker.sessions.reachable_row_for(report->endpoint)) {
        ReportSession session;
        session.receipts = row->receipts;
        {
            auto state = session_state_lock(*row->session, broker.sink, row->id);
            // Only a controller on another node has paths worth serving.
            if (state->controller && state->controller->node)
                session.controller = ReportController{*state->controller->node, state->controller->conn_id,
                                                      state->controller->queue};
        }
        if (row->input) {
            auto bookkeeping = row->input->bookkeeping();
            session.delivery_state = [bookkeeping]() -> std::optional<std::string> {
                if (bookkeeping->unproven.load()) return std::string(report_delivery_write_unproven);
                if (bookkeeping->in_flight.load()) return std::string(report_delivery_write_in_progress);
                if (bookkeeping->texts.full(std::chrono::steady_clock::now()))
                    return std::string(report_delivery_evidence_capacity);
                return std::nullopt;
            };
            session.delivery_bytes_match = [bookkeeping](std::string_view payload) {
                return bookkeeping->texts.matches(payload, std::chrono::steady_clock::now());
            };
        }
        ReportEnv env;
        env.local_node_id = [] {
            auto id = store::local_node_id_or_empty();
            return id.empty() ? std::nullopt : std::optional<std::string>(std::move(id));
        };
        env.info_read = [](std::string_view endpoint) -> std::optional<store::InfoJson> {
            auto dir = store::endpoint_dir(endpoint);
            if (!dir) return std::nullopt;
            return store::info_read(*dir);
        };
        env.now_ms = broker.receipt_clock->wall_ms();
        env.watch = [endpoint = report->endpoint, sink = broker.sink](
                        std::shared_ptr<InputReceiptStore> store, std::string receipt_id) {
            std::thread([store, receipt_id, endpoint, sink] {
                receipt_watch(
                    *store, receipt_id, endpoint,
                    [] { std::this_thread::sleep_for(input_receipt_reply_deadline); }, sink);
            }).detach();
        };
        answer.declined = user_input_report_judge(*report, session, env);
    }
    send_envelope(*request.conn, envelope_of<kind::UserInputReported>(answer));
}

std::expected<void, std::string> broker_input_paths_reply(BrokerState& broker, const BrokerRequest& request) {
    auto reply = proto::decode_record<InputPathReply>(request.envelope.payload);
    if (!reply) return std::unexpected(fmt::format("bad input paths reply: {}", reply.error().text()));
    // The stores are looked into after the table lock is released: the two
    // locks are never held together.
    std::vector<std::pair<std::shared_ptr<InputReceiptStore>, std::string>> stores;
    {
        std::lock_guard table(broker.sessions.mu);
        stores.reserve(broker.sessions.rows.size());
        for (const auto& [id, row] : broker.sessions.rows)
            if (row.session && row.receipts) stores.emplace_back(row.receipts, row.endpoint);
    }
    const auto held = std::find_if(stores.begin(), stores.end(),
                                   [&](const auto& entry) { return entry.first->holds(reply->receipt_id); });
    if (held == stores.end()) return std::unexpected(std::string(receipt_no_live_session));
    const auto& [store, endpoint] = *held;
    auto resolved = input_receipt_resolve(*store, reply->receipt_id, reply->results, request.conn->id(),
                                          broker.receipt_clock->wall_ms());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!resolved->records.empty()) {
        auto dir = store::endpoint_dir(endpoint);
        for (const auto& record : resolved->records) {
            auto appended = dir ? store::helper_fetch_append(*dir, record)
                                : store::IoResult<void>(std::unexpected(dir.error()));
            if (!appended)
                sink_line(broker.sink,
                          fmt::format("HELPER_SERVE_FOR: target={} outcome=failed reason=helper record: {}", endpoint,
                                      appended.error().text()));
        }
    }
    for (const auto& line : resolved->declined)
        sink_line(broker.sink, fmt::format("HELPER_SERVE_FOR: target={} outcome=declined {}", endpoint, line));
    return {};
}

void session_control_register_handlers(BrokerServer& server, BrokerState& broker) {
    BrokerState* b = &broker;
    server.set_handler<kind::Subscribe>([b](BrokerRequest& r) { return broker_subscribe(*b, r); });
    server.set_handler<kind::Unsubscribe>([b](BrokerRequest& r) { return broker_unsubscribe(*b, r); });
    server.set_handler<kind::Input>([b](BrokerRequest& r) { return broker_input(*b, r); });
    server.set_keys_handler([b](BrokerConn& conn, std::uint64_t session_id, std::string_view bytes) {
        return broker_keys(*b, conn, session_id, bytes);
    });
    server.set_handler<kind::Resize>([b](BrokerRequest& r) { return broker_resize(*b, r); });
    server.set_handler<kind::HandTerminal>([b](BrokerRequest& r) { return broker_hand_terminal(*b, r); });
    server.set_handler<kind::TakeBack>([b](BrokerRequest& r) { return broker_take_back(*b, r); });
    server.set_handler<kind::Kill>([b](BrokerRequest& r) { return broker_kill(*b, r); });
    server.set_handler<kind::SessionTeardown>([b](BrokerRequest& r) { return broker_teardown(*b, r); });
    register_replying<kind::Sessions>(server, [b](BrokerRequest& r) { broker_sessions_reply(*b, r); });
    register_replying<kind::UserInputReport>(server,
                                             [b](BrokerRequest& r) { broker_user_input_report(*b, r); });
    // A refused controller answer is logged, never sent back to the controller.
    server.set_handler<kind::UserInputPathsReply>([b](BrokerRequest& r) -> std::expected<void, std::string> {
        if (auto answered = broker_input_paths_reply(*b, r); !answered)
            sink_line(b->sink, fmt::format("HELPER_SERVE_FOR: outcome=declined reason={}", answered.error()));
        return {};
    });
    server.set_handler<kind::EndpointInput>([b](BrokerRequest& r) { return broker_endpoint_input(*b, r); });
    server.set_handler<kind::AdapterApply>([b](BrokerRequest& r) { return broker_adapter_apply(*b, r); });
}

}  // namespace vyn::broker
