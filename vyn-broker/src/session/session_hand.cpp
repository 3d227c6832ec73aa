#include "vyn/broker/session/session_hand.hpp"

#include <fmt/format.h>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/session/controller_input.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_host.hpp"
#include "vyn/broker/session/translation_lane.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/fd_pass.hpp"
#include "vyn/term/handed_terminal.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker {

namespace {

HandBackWhy hand_back_why(term::HandBack::Why why) {
    switch (why) {
        case term::HandBack::Why::Taken:
            return HandBackWhy::Taken;
        case term::HandBack::Why::Key:
            return HandBackWhy::Key;
        case term::HandBack::Why::Backlog:
            return HandBackWhy::Backlog;
        case term::HandBack::Why::Ended:
            return HandBackWhy::Ended;
    }
    return HandBackWhy::Taken;
}

void send_refusal(BrokerConn& conn, const HandTerminalReq& req) {
    HandedBackEvent refused;
    refused.session_id = req.session_id;
    refused.hand_id = req.hand_id;
    refused.why = HandBackWhy::Refused;
    send_envelope(conn, envelope_of<kind::HandedBack>(refused));
}

}  // namespace

void controller_hand_back(SessionState& state) {
    if (!state.controller || !state.controller->handed) return;
    auto& controller = *state.controller;
    const term::HandBack back = controller.handed->take_back();
    controller.handed.reset();
    HandedBackEvent event;
    event.session_id = state.session_id;
    event.hand_id = controller.hand_id;
    event.why = hand_back_why(back.why);
    event.output_b64 = proto::b64_encode(back.output);
    event.keys_b64 = proto::b64_encode(back.keys);
    event.last_seq = back.last_seq;
    // What the controller would have read off the output the terminal was
    // given: the screen has taken all of it, under the same lock.
    if (state.screen) {
        const auto& modes = state.screen->input_modes();
        event.bracketed_paste = modes.bracketed_paste;
        event.mouse_tracking = modes.mouse_tracking;
        event.mouse_sgr = modes.mouse_sgr;
        event.mode_tail = state.screen->mode_tail();
    }
    // Through the controller's queue: the output published after this follows it.
    (void)controller.queue->push(
        ControllerMsg{ControllerMsg::Kind::Other, 0, envelope_of<kind::HandedBack>(event)});
}

std::expected<void, std::string> broker_hand_terminal(BrokerState& broker, const BrokerRequest& request) {
    // Taken first, so that every way out closes it.
    sys::Fd passed = request.conn->take_received_fd();
    auto req = decode_request<kind::HandTerminal>(request);
    if (!req) return std::unexpected(req.error());
    auto route = broker.sessions.input_route(req->session_id);
    auto judged = proto::b64_decode(req->judged_b64);
    auto terminal = passed.valid() ? sys::terminal_reopen_nonblocking(passed.get())
                                   : std::expected<sys::Fd, std::error_code>(std::unexpected(
                                         std::make_error_code(std::errc::bad_file_descriptor)));
    passed.reset();
    if (!route || !judged || !terminal) {
        send_refusal(*request.conn, *req);
        return {};
    }
    term::HandedTerms terms;
    for (char c : *judged)
        terms.judged.set(static_cast<unsigned char>(c));
    terms.keep_paste_brackets = req->paste_brackets;
    // The keys go as the controller's binary keys do. They are delivered
    // with the terminal's lock held, so they take no session lock.
    term::HandedHooks hooks;
    hooks.keys = [session = route->session, input = route->input, lane = route->lane,
                  freed = broker.line_freed](std::string_view bytes) {
        person_keys(session, lane, input.get(), bytes, freed);
    };
    // From the loop, with no lock held: the session's lock is taken here, as
    // the output's publisher takes it, and the hand-over ended under it.
    hooks.wants_back = [weak = std::weak_ptr(route->session), sink = broker.sink,
                        session_id = req->session_id, conn_id = request.conn->id(), hand_id = req->hand_id] {
        auto session = weak.lock();
        if (!session) return;
        auto state = session_state_lock(*session, sink, session_id);
        if (state->controller && state->controller->conn_id == conn_id &&
            state->controller->hand_id == hand_id)
            controller_hand_back(*state);
    };
    bool taken = false;
    {
        auto state = session_state_lock(*route->session, broker.sink, req->session_id);
        auto& controller = state->controller;
        const bool here = controller && (!controller->node || *controller->node == store::local_node_id_or_empty());
        const bool seat = here && controller->conn_id == request.conn->id() && controller->binary && !controller->handed;
        if (seat && !state->capture && !state->exit && state->next_output_seq == req->next_seq) {
            auto handed = term::handed_terminal_start(std::move(*terminal), terms, std::move(hooks));
            if (handed) {
                controller->handed = std::make_shared<term::HandedTerminal>(std::move(*handed));
                controller->hand_id = req->hand_id;
                taken = true;
            }
        }
    }
    if (!taken) {
        // Closed before the refusal goes, so whoever reads it finds the descriptor gone.
        if (terminal) terminal->reset();
        send_refusal(*request.conn, *req);
    }
    return {};
}

std::expected<void, std::string> broker_take_back(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request<kind::TakeBack>(request);
    if (!req) return std::unexpected(req.error());
    auto row = broker.sessions.reachable_row(req->session_id);
    if (!row) return {};
    auto state = session_state_lock(*row->session, broker.sink, row->id);
    if (state->controller && state->controller->conn_id == request.conn->id() &&
        state->controller->hand_id == req->hand_id)
        controller_hand_back(*state);
    return {};
}

}  // namespace vyn::broker
