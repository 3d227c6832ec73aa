#include "vyn/broker/session/endpoint_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/session/adapter_apply.hpp"
#include "vyn/broker/session/inject_tunables.hpp"
#include "vyn/broker/session/record_writer.hpp"
#include "vyn/broker/session/session_events.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/broker/session/spool_looks.hpp"
#include "vyn/broker/session/translation_lane.hpp"
#include "vyn/broker/session/typed_once.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/sqlite.hpp"
#include "vyn/wire/endpoint_input_records.hpp"

namespace vyn::broker {

namespace {

// A test seam: the answer to a message declined for a person's line comes
// late, and the log says when the wait begins.
void test_decline_delay(BrokerState& broker) {
    const auto ms = proto::tunable_number("VYN_TEST_DECLINE_DELAY_MS");
    if (!ms || *ms == 0) return;
    broker.sink(fmt::format("TEST_DECLINE_DELAY: {} ms", *ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(*ms)));
}

bool endpoint_idle(std::string_view endpoint) {
    auto dir = store::endpoint_dir(endpoint);
    return dir && store::is_idle_in(*dir);
}

// Opens the index once it exists; a failure leaves it for the next message.
// Run after the answer went, so no sender waits for this open.
void hold_message_index(BrokerState& broker) {
    if (broker.message_index.held.load(std::memory_order_acquire)) return;
    std::lock_guard hold(broker.message_index.mu);
    if (broker.message_index.db) return;
    auto home = store::home_dir();
    if (!home || !store::msgid_index_present(*home)) return;
    auto db = store::msgid_open(store::msgid_index_path(*home));
    if (!db) return;
    broker.message_index.db = std::make_shared<store::Database>(std::move(*db));
    broker.message_index.held.store(true, std::memory_order_release);
}

std::expected<void, std::string> endpoint_input_answered(BrokerState& broker, const BrokerRequest& request);

}  // namespace

std::expected<void, std::string> broker_endpoint_input(BrokerState& broker, const BrokerRequest& request) {
    auto answered = endpoint_input_answered(broker, request);
    hold_message_index(broker);
    return answered;
}

namespace {

// Past its budget a lane is rebuilt only for a program that changed since the
// last one started; that one's mark is kept then, and the give-up told once.
struct RespawnTurn {
    bool rebuild = false;
    bool mended = false;
    bool tell_give_up = false;
};

RespawnTurn respawn_turn(SessionRow& row, std::uint32_t budget, const std::optional<std::string>& mark) {
    RespawnTurn turn;
    auto& count = *row.respawn_count;
    if (count.load(std::memory_order_relaxed) < budget) {
        turn.rebuild = true;
        return turn;
    }
    if (mark && row.translation_mark && *mark != *row.translation_mark) {
        turn.rebuild = turn.mended = true;
        count.store(0, std::memory_order_relaxed);
        row.translation_given_up = false;
        return turn;
    }
    if (!row.translation_mark) row.translation_mark = mark;
    turn.tell_give_up = !std::exchange(row.translation_given_up, true);
    return turn;
}

// The endpoint's session row under the table's lock; none without one.
SessionRow* endpoint_row(BrokerState& broker, std::string_view endpoint) {
    auto it = std::find_if(broker.sessions.rows.begin(), broker.sessions.rows.end(),
                           [&](const auto& entry) { return entry.second.endpoint == endpoint; });
    return it == broker.sessions.rows.end() ? nullptr : &it->second;
}

}  // namespace

std::shared_ptr<TranslationLane> translation_respawn(BrokerState& broker, std::string_view endpoint) {
    std::optional<std::filesystem::path> install_dir;
    {
        std::lock_guard table(broker.sessions.mu);
        SessionRow* row = endpoint_row(broker, endpoint);
        if (!row || !row->translation_command) return nullptr;
        install_dir = row->install_dir;
    }
    // Read off the table's lock: the manifest and the program's file.
    const std::optional<std::string> mark =
        install_dir ? translation_program_mark(*install_dir) : std::optional<std::string>();
    std::vector<std::string> command;
    std::shared_ptr<PtyInputWriter> input;
    std::shared_ptr<std::atomic<std::uint32_t>> count;
    LaneSession session;
    std::uint64_t id = 0;
    const std::uint32_t budget = translate_respawn_budget();
    RespawnTurn turn;
    {
        std::lock_guard table(broker.sessions.mu);
        SessionRow* row = endpoint_row(broker, endpoint);
        if (!row || !row->translation_command) return nullptr;
        if (!row->respawn_count) row->respawn_count = std::make_shared<std::atomic<std::uint32_t>>(0);
        turn = respawn_turn(*row, budget, mark);
        command = *row->translation_command;
        input = row->input;
        count = row->respawn_count;
        session = LaneSession{row->session, row->id};
        id = row->id;
    }
    // A mended manifest may name another command.
    std::optional<std::vector<std::string>> mended_command;
    if (turn.mended) mended_command = read_translation_command(*install_dir);
    if (mended_command) command = *mended_command;
    std::shared_ptr<TranslationLane> fresh;
    if (turn.rebuild && input && session.session) {
        auto hooks = lane_hooks_with_sink(broker.sink);
        hooks.clear_fault_on_delivery = true;
        if (turn.mended)
            broker.sink(fmt::format("TRANSLATION_MENDED:{}: its translation program changed since it was given "
                                    "up — tried again with a fresh respawn budget",
                                    endpoint));
        fresh = translation_lane_start(command, std::string(endpoint), input, count, session, std::move(hooks));
        // A program that cannot start uses the budget up as one that fails does.
        if (!fresh) count->fetch_add(1, std::memory_order_relaxed);
        if (fresh) {
            const std::uint32_t attempt = count->fetch_add(1, std::memory_order_relaxed) + 1;
            broker.sink(fmt::format("TRANSLATION_RESPAWN:{}: rebuilt faulted binary (attempt {}/{})",
                                    endpoint, attempt, budget));
        }
    } else if (turn.tell_give_up) {
        broker.sink(
            fmt::format("TRANSLATION_RESPAWN_GIVEUP:{}: respawn budget ({}) exhausted — binary stays "
                        "faulted; idle inbound spools until an adapter-apply / session restart",
                        endpoint, budget));
        // The record says so, for the listing and every send that queues
        // behind it, not only this log.
        lane_hooks_or_default({}).record_fault(
            std::string(endpoint),
            fmt::format("it failed {} times and is not started again for this session until it is changed",
                        budget + 1));
    }
    std::lock_guard table(broker.sessions.mu);
    auto it = broker.sessions.rows.find(id);
    if (it == broker.sessions.rows.end()) return fresh;
    if (turn.rebuild) {
        it->second.translation_mark = mark;
        if (mended_command) it->second.translation_command = std::move(mended_command);
    }
    if (fresh) it->second.lane = fresh;
    return it->second.lane;
}

namespace {

// A message still being typed at the answer's bound, kept in the endpoint's
// spool as held by this daemon until the worker settles it: the row, when the
// worker took it over. When the verdict came first, the row is let go again
// (a drain's row stays as its claim left it, a new one is dropped).
std::optional<std::int64_t> hold_in_spool(const std::string& endpoint, std::optional<std::int64_t> claimed,
                                          const std::string& from, const std::string& body, InjectReceipt& receipt) {
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return std::nullopt;
    auto row = store::spool_hold(*dir, claimed, from, body, store::spool_taker_holding(store::SpoolTakerLeg::IdleInject));
    if (!row) return std::nullopt;
    if (receipt.hand_over(*row)) return *row;
    if (auto db = store::spool_open(*dir)) {
        const std::int64_t ids[] = {*row};
        if (claimed && *claimed == *row)
            (void)store::spool_settle(*db, ids);
        else
            (void)store::spool_settle(*db, {}, ids);
    }
    return std::nullopt;
}

// Another request brought this message before: typed (or typing, held in a
// spool row), so this copy is answered as that one was and not typed. A
// message still being typed by the other request is waited for; one that
// outlasts this request's bound is answered "not delivered", and its sender
// or drain keeps it for a later look here.
struct OnceVerdict {
    std::optional<TypingClaim> claim;  // this request types it
    bool answered = false;             // a copy: answered here
};

void typed_once_claim(BrokerState& broker, const BrokerRequest& request, const wire::EndpointInputReq& req,
                      const std::string& message, InjectReceipt::Clock::time_point until, OnceVerdict& out) {
    auto known = typed_once_key(message);
    if (!known) return;
    const std::string* id = &known->id;
    const auto look = broker.typed_once.claim(req.endpoint, known->key, req.spool_row, until);
    wire::EndpointInjected reply{req.endpoint, false, false, false, std::nullopt, false};
    reply.typed_before = true;
    switch (look.seen) {
        case TypedOnce::Seen::Fresh:
            out.claim.emplace(broker.typed_once, req.endpoint, known->key);
            return;
        case TypedOnce::Seen::Typed:
            broker.sink(fmt::format("ENDPOINT_INJECT_ONCE:{}: message {} was typed already -> not typed again",
                                    req.endpoint, *id));
            reply.delivered = true;
            break;
        case TypedOnce::Seen::Held:
            broker.sink(fmt::format("ENDPOINT_INJECT_ONCE:{}: message {} is being typed, kept in spool row {} "
                                    "-> not typed again",
                                    req.endpoint, *id, look.row));
            reply.held = true;
            break;
        case TypedOnce::Seen::Busy:
            broker.sink(fmt::format("ENDPOINT_INJECT_ONCE:{}: message {} is still being typed by an earlier "
                                    "request -> not delivered by this one",
                                    req.endpoint, *id));
            reply.typed_before = false;
            break;
    }
    send_envelope(*request.conn, endpoint_injected_event(std::move(reply)));
    out.answered = true;
}

// A message typed in part and stopped, kept for `vyn msg show`: the drain's
// row is marked, a direct send's message stored as parked.
void keep_parked(BrokerState& broker, const std::string& endpoint, std::optional<std::int64_t> claimed,
                 const std::string& from, const std::string& body, const std::string& why) {
    auto dir = store::endpoint_dir(endpoint);
    std::optional<std::string> failed;
    if (!dir)
        failed = dir.error().text();
    else if (claimed) {
        if (auto r = store::spool_park(*dir, *claimed, why); !r) failed = r.error().text();
    } else if (auto r = store::spool_insert_parked(*dir, from, body, why); !r) {
        failed = r.error().text();
    }
    if (failed)
        broker.sink(fmt::format("TRANSLATION_FAULT_RESPOOL:{}: failed to keep the parked message ({}) — message dropped",
                                endpoint, *failed));
}

std::expected<void, std::string> endpoint_input_answered(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request<kind::EndpointInput>(request);
    if (!req) return std::unexpected(req.error());
    auto bytes = proto::b64_decode(req->data_b64);
    if (!bytes) return std::unexpected(fmt::format("bad endpoint-input base64: {}", bytes.error().text()));
    std::string message = proto::lossy_utf8(*bytes);

    bool found = false;
    std::shared_ptr<TranslationLane> lane;
    std::shared_ptr<Session> session;
    {
        std::lock_guard table(broker.sessions.mu);
        for (const auto& [id, row] : broker.sessions.rows) {
            if (row.endpoint != req->endpoint) continue;
            found = true;
            lane = row.lane;
            session = row.session;
            break;
        }
    }
    auto answer = [&](bool delivered, bool deferred) {
        send_envelope(*request.conn, endpoint_injected_event(req->endpoint, delivered, deferred));
        return std::expected<void, std::string>();
    };
    if (!found) return answer(false, false);
    // A fault the terminals' loop saw is on record before the sender reads it.
    if (lane && lane->faulted()) record_write_settle(req->endpoint);

    const bool idle = endpoint_idle(req->endpoint);
    if (idle || req->native) {
        // A program that could not start left no lane: rebuilt as a faulted one is.
        if (!lane || lane->faulted()) lane = translation_respawn(broker, req->endpoint);
        // The worker answers "delivered" itself the moment the terminal took
        // it, when the socket takes the answer at once: the sender then does
        // not wait for this thread to wake. The delivery's line goes to the log
        // before either answer, so whoever reads the log after the answer finds
        // it there.
        BrokerConn& conn = *request.conn;
        const std::string& endpoint = req->endpoint;
        const std::string landed_line =
            fmt::format("ENDPOINT_INJECT:{} ({} bytes → translation binary{})", req->endpoint, bytes->size(),
                        req->native && !idle ? ", native mid-active" : "");
        auto logged = std::make_shared<std::atomic<bool>>(false);
        auto receipt = std::make_shared<InjectReceipt>(
            InjectReceipt::Clock::now() + wire::endpoint_input_answer_bound,
            [&conn, &endpoint, &broker, &landed_line, logged] {
                broker.sink(landed_line);
                logged->store(true);
                auto sent = conn.checkout_now(endpoint_injected_event(endpoint, true, false));
                return sent && *sent == CheckoutResult::Sent;
            });
        // A person is typing a line at the prompt: the message is not typed
        // into it, nor before or after their text. It waits in the spool, and
        // the line's Enter or clearing wakes it (person_line.hpp).
        auto waits_for_line = [&] {
            const bool left = session && session->person_line.held_by_lane();
            broker.sink(left ? fmt::format("ENDPOINT_INJECT:{}: an earlier message typed in part is left at its "
                                           "prompt -> spool until the program drops that line, not injected",
                                           req->endpoint)
                             : fmt::format("ENDPOINT_INJECT:{}: a person is typing a line at its prompt -> spool "
                                           "until it is entered or cleared, not injected",
                                           req->endpoint));
            test_decline_delay(broker);
            wire::EndpointInjected reply{req->endpoint, false, false, false, std::nullopt, false, true};
            reply.line_left = left;
            send_envelope(*request.conn, endpoint_injected_event(std::move(reply)));
            return std::expected<void, std::string>();
        };
        if (lane && !lane->faulted() && session && !session->person_line.claim()) return waits_for_line();
        // Refused, never typed: a copy of it (a retry, a stored row's drain)
        // could not be told from it and would run again. Kept, for `vyn msg
        // show`, as a message stopped before it was typed whole is.
        if (const auto overlong = typed_once_id_overlong(message)) {
            const std::string why = fmt::format(
                "not typed: its msg-id is {} bytes, longer than the {} by which a copy of it is known, so a copy "
                "could run twice",
                *overlong, proto::limits::typed_once_id_bytes);
            broker.sink(fmt::format("ENDPOINT_INJECT_REFUSED:{}: {}", req->endpoint, why));
            const auto [from, body] = spooled_form(message);
            keep_parked(broker, req->endpoint, req->spool_row, from, body, why);
            wire::EndpointInjected reply{req->endpoint, false, false, false, why, false};
            send_envelope(*request.conn, endpoint_injected_event(std::move(reply)));
            return std::expected<void, std::string>();
        }
        OnceVerdict once;
        typed_once_claim(broker, request, *req, message, receipt->deadline(), once);
        if (once.answered) return std::expected<void, std::string>();
        // Older mail waits in the spool: a sender's message goes behind it (a
        // drain's own rows are claimed, and it sends them in their order).
        if (!req->spool_row && spool_has_waiting(req->endpoint)) {
            broker.sink(fmt::format("ENDPOINT_INJECT:{}: older messages wait in its spool -> spool behind them, "
                                    "not injected",
                                    req->endpoint));
            wire::EndpointInjected reply{req->endpoint, false, false, false, std::nullopt, true};
            send_envelope(*request.conn, endpoint_injected_event(std::move(reply)));
            return std::expected<void, std::string>();
        }
        // A message that outlasted its sender's wait is being typed: a later
        // one waits in the spool behind it, not in memory.
        if (lane && !lane->faulted() && lane->typing_held()) {
            broker.sink(fmt::format("ENDPOINT_INJECT:{}: still typing an earlier message -> spool, not injected",
                                    req->endpoint));
            return answer(false, false);
        }
        const auto [from, body] = spooled_form(message);
        if (lane && !lane->faulted() && lane->send(std::move(message), receipt)) {
            // "Delivered" only once the terminal has taken what was typed for it.
            auto verdict = receipt->wait();
            if (verdict.begun) {
                if (auto kept = hold_in_spool(req->endpoint, req->spool_row, from, body, *receipt)) {
                    if (once.claim) once.claim->held(*kept);
                    lane->set_typing_held();
                    broker.sink(fmt::format("ENDPOINT_INJECT_HELD:{}: still typing at the answer's bound — kept "
                                            "in the spool until the terminal takes it all",
                                            req->endpoint));
                    wire::EndpointInjected reply{req->endpoint, false, false, true, std::nullopt, false};
                    send_envelope(*request.conn, endpoint_injected_event(std::move(reply)));
                    return std::expected<void, std::string>();
                }
                // The verdict came first, or the spool could not keep it: the
                // verdict is what the sender learns.
                verdict = receipt->wait();
            }
            if (verdict.landed || verdict.parked)
                if (once.claim) once.claim->typed();
            if (verdict.landed) {
                if (!logged->load()) broker.sink(landed_line);
                if (verdict.answered) return std::expected<void, std::string>();
                return answer(true, false);
            }
            if (verdict.parked) {
                // Parked: kept, never to be typed again; the sender is told, not asked to store it.
                keep_parked(broker, req->endpoint, req->spool_row, from, body, *verdict.parked);
                wire::EndpointInjected reply{req->endpoint, false, false, false, verdict.parked, false};
                send_envelope(*request.conn, endpoint_injected_event(std::move(reply)));
                return std::expected<void, std::string>();
            }
            // The person began a line while it waited for its turn.
            if (verdict.reason == persons_line_reason) return waits_for_line();
            broker.sink(fmt::format("ENDPOINT_INJECT_FAIL:{}: not delivered — {}", req->endpoint, verdict.reason));
            return answer(false, false);
        }
    }
    if (idle) {
        broker.sink(
            fmt::format("ENDPOINT_INJECT:{}: no working translation binary (absent/faulted/worker-gone) "
                        "-> SPOOLED (idle window), not injected",
                        req->endpoint));
        return answer(false, false);
    }
    broker.sink(fmt::format("ENDPOINT_INJECT:{}: endpoint ACTIVE -> spool (deferred hint), not injected",
                            req->endpoint));
    return answer(false, true);
}

}  // namespace

}  // namespace vyn::broker
