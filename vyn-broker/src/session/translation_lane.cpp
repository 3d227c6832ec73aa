#include "vyn/broker/session/translation_lane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>
#include <set>
#include <system_error>
#include <thread>

#include "vyn/broker/session/line_typing.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/record_writer.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/term/translation.hpp"

namespace vyn::broker {

// The messages queued for a worker. A thread runs the worker only while some
// wait (started by the send that finds none running, gone once the queue is
// empty), so an idle session holds no thread; the waits of one message's
// typing block only that session's own thread.
struct InjectQueue {
    std::mutex mu;
    std::deque<LaneMessage> items;
    bool running = false;   // a thread is taking the queue
    bool ended = false;     // the worker has ended: the lane takes no more
    bool released = false;  // every holder dropped the lane: end once the queue is empty
};

// What the worker is given, and its own state.
struct InjectWorker {
    std::string endpoint;
    std::shared_ptr<PtyInputWriter> input;
    std::shared_ptr<term::TranslationChild> child;
    std::shared_ptr<term::HoldBuffer> hold;
    std::shared_ptr<std::atomic<bool>> faulted;
    std::shared_ptr<std::atomic<std::uint32_t>> respawn_count;
    LaneSession session;
    term::Receiver<term::KeyCmd> keys;
    LaneHooks hooks;

    bool verify_echo = false;
    std::set<std::string> respooled;
    std::uint32_t strikes = 0;
    bool settle_latched = false;
    // The message being settled; the failure guard respools it.
    std::optional<std::string> in_flight;
    // The receipt its sender waits on, if one does.
    std::shared_ptr<InjectReceipt> receipt;
    // Shared with the lane: set while a handed-over message is typed.
    std::shared_ptr<std::atomic<bool>> typing_held;
    // Set before the worker shuts the program down itself: its end is then no fault.
    std::shared_ptr<std::atomic<bool>> ending;

    std::unique_ptr<InjectQueue> queued = std::make_unique<InjectQueue>();
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t echo_head_bytes = 24;
constexpr std::uint32_t echo_attempts = 2;
// How often a settle in line mode looks whether the program left it.
constexpr auto settle_mode_look = 40ms;

std::chrono::milliseconds lane_ms(std::uint64_t value) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

std::uint64_t lane_next_seq(const LaneSession& session, const LineSink& sink) {
    auto state = session_state_lock(*session.session, sink, session.session_id);
    return state->next_output_seq;
}

std::optional<std::string> default_respool(const std::string& endpoint, const std::string& message) {
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return dir.error().text();
    auto queued = store::spool_enqueue_with(*dir, "", message, "default", "any", false);
    if (!queued) return queued.error().text();
    return std::nullopt;
}

void default_record_fault(const std::string& endpoint, std::optional<std::string> reason) {
    // After what was posted for it from the terminals' loop, in order.
    record_write_settle(endpoint);
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return;
    // Best effort: the fault line on standard error says the same.
    (void)store::info_set_translation_fault(*dir, std::move(reason));
}

void respool_to_spool(InjectWorker& w, const std::string& message) {
    if (auto failed = w.hooks.respool(w.endpoint, message))
        w.hooks.sink(fmt::format("TRANSLATION_FAULT_RESPOOL:{}: failed to re-spool ({}) — message dropped",
                                 w.endpoint, *failed));
}

// Stores a message typed in part as parked; the error text on failure.
std::optional<std::string> park_in_spool(const std::string& endpoint, const std::string& message,
                                         std::string_view why) {
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return dir.error().text();
    const auto [from, body] = spooled_form(message);
    if (auto r = store::spool_insert_parked(*dir, from, body, why); !r) return r.error().text();
    return std::nullopt;
}

// The one line a message typed in part and then stopped leaves in the log.
void log_parked(InjectWorker& w, std::string_view why) {
    std::string id = "<id>";
    if (w.in_flight)
        if (auto event = proto::parse_event(*w.in_flight))
            if (auto named = proto::event_attr(*event, "msg-id")) id = std::move(*named);
    w.hooks.sink(fmt::format("INJECT_PARKED:{}: typed in part and stopped — {}; kept in the spool, never typed "
                             "again (vyn msg show {})",
                             w.endpoint, why, id));
}

// Settles a message the worker took up. Landed: the sender (or the spool row
// it was handed over to) learns it. Not landed and nothing of it typed: a
// sender still waiting keeps it, a handed-over row waits again, and without
// either it goes back to the spool. Typed in part: parked, never typed again,
// for a message cannot be typed twice in part without running its lines twice.
void finish_message(InjectWorker& w, const std::string& message, bool landed, std::string_view why,
                    bool typed_in_part) {
    std::optional<std::string> parked;
    if (!landed && typed_in_part) parked = std::string(why);
    const auto settled = w.receipt ? w.receipt->settle(landed, std::string(why), parked)
                                   : InjectReceipt::Settlement{};
    if (settled.kind == InjectReceipt::Settlement::Kind::Waiter) {
        if (parked) log_parked(w, *parked);
        return;
    }
    if (settled.kind == InjectReceipt::Settlement::Kind::HandedOver) {
        auto dir = store::endpoint_dir(w.endpoint);
        std::optional<std::string> failed;
        if (!dir) {
            failed = dir.error().text();
        } else if (parked) {
            if (auto r = store::spool_park(*dir, settled.row, *parked); !r) failed = r.error().text();
        } else if (auto r = store::spool_settle_held(*dir, settled.row, landed); !r) {
            failed = r.error().text();
        }
        if (parked) log_parked(w, *parked);
        // The row stays held by this daemon: the next start finds it waiting.
        if (failed)
            w.hooks.sink(fmt::format("INJECT_SPOOL_SETTLE_FAIL:{}: {} — the message waits again after a restart",
                                     w.endpoint, *failed));
        return;
    }
    if (landed) return;
    if (parked) {
        log_parked(w, *parked);
        if (auto failed = park_in_spool(w.endpoint, message, *parked))
            w.hooks.sink(fmt::format("TRANSLATION_FAULT_RESPOOL:{}: failed to keep the parked message ({}) — "
                                     "message dropped",
                                     w.endpoint, *failed));
        return;
    }
    respool_to_spool(w, message);
}

// A message that did not reach the terminal, none of it typed.
void respool_message(InjectWorker& w, const std::string& message, std::string_view why) {
    finish_message(w, message, false, why, false);
}

void raise_translation_fault(InjectWorker& w, std::string_view reason, bool recorded = false) {
    if (!recorded) w.hooks.record_fault(w.endpoint, std::string(reason));
    w.faulted->store(true, std::memory_order_relaxed);
    w.hooks.sink(fmt::format(
        "TRANSLATION_FAULT: {} — terminating binary; idle messages spool until a respawn or a working binary",
        reason));
    term::translation_child_shutdown(*w.child);
}

// What waited when the message came, no more: a program that prints as fast
// as they are taken would keep this loop going for ever.
void discard_waiting_keys(term::Receiver<term::KeyCmd>& keys) {
    for (std::size_t n = keys.waiting(); n > 0 && keys.try_recv().status == term::RecvStatus::Received; --n) {
    }
}

// The record's words for a program that printed what is no key command.
std::string garbled_fault(std::string_view why) {
    constexpr std::string_view program = "the translation program ";
    if (why.starts_with(program)) why.remove_prefix(program.size());
    return fmt::format("it {}", why);
}

void delivered_reset(InjectWorker& w, const std::string& message) {
    w.strikes = 0;
    w.respawn_count->store(0, std::memory_order_relaxed);
    w.respooled.erase(message);
}

enum class Settled { Next, Ended };

// A program that printed garbage for a message is broken, as one that ended
// is: the lane faults. The record names it before the message is settled, so
// a sender told "not typed" already finds why in the record.
Settled fault_garbled(InjectWorker& w, const std::string& message, std::string_view why, bool typed_in_part) {
    const std::string reason = garbled_fault(why);
    w.hooks.record_fault(w.endpoint, reason);
    w.faulted->store(true, std::memory_order_relaxed);
    finish_message(w, message, false, why, typed_in_part);
    raise_translation_fault(w, reason, true);
    return Settled::Ended;
}

Settled settle_commit_miss(InjectWorker& w, const std::string& message) {
    ++w.strikes;
    const std::uint32_t budget = inject_miss_strike_budget();
    if (w.respooled.contains(message)) {
        // Nothing of it was typed: it is kept for a program that answers, never dropped.
        respool_message(w, message, "no {commit} from the translation program within its deadline");
        w.hooks.sink(fmt::format(
            "TRANSLATION_COMMIT_MISS_AGAIN:{}: envelope missed {{commit}} again after a prior "
            "respool (strike {}/{}) — kept in the spool, not delivered",
            w.endpoint, w.strikes, budget));
    } else {
        w.respooled.insert(message);
        respool_message(w, message, "no {commit} from the translation program within its deadline");
        w.hooks.sink(
            fmt::format("TRANSLATION_COMMIT_MISS:{}: no {{commit}} within deadline (strike {}/{}) — "
                        "binary preserved, envelope respooled once",
                        w.endpoint, w.strikes, budget));
    }
    if (w.strikes >= budget) {
        raise_translation_fault(w, "no {commit} within INJECT_COMMIT_DEADLINE for the strike budget");
        return Settled::Ended;
    }
    return Settled::Next;
}

Settled inject_one(InjectWorker& w, const std::string& message) {
    discard_waiting_keys(w.keys);
    DriveOutcome outcome;
    bool delivered = false;
    bool head_loss = false;
    std::optional<std::string> unwritten;
    for (std::uint32_t attempt = 1; attempt <= echo_attempts; ++attempt) {
        if (attempt == 2 || !w.settle_latched) {
            const bool settled = settle_probe(w.session, w.endpoint, w.hooks.sink, w.input.get());
            if (attempt == 1) w.settle_latched = !settled;
        }
        const std::uint64_t snapshot = lane_next_seq(w.session, w.hooks.sink);
        outcome = drive_translation(*w.input, *w.hold, *w.child, w.keys, message, &w.session);
        if (outcome.persons_line || outcome.garbled) break;
        if (outcome.lost) {
            unwritten = *outcome.lost;
            break;
        }
        if (outcome.kind != DriveOutcomeKind::Committed) break;
        // The program has typed it; it is delivered once the terminal took
        // every write, at whatever pace it reads. A session that ends breaks
        // what it had not taken.
        if (outcome.evidence && !outcome.evidence->wait_landed()) {
            unwritten = "the session's terminal closed before it took the typed text";
            break;
        }
        delivered = true;
        if (!w.verify_echo || echo_check(w.session, snapshot, outcome.typed)) break;
        if (attempt == echo_attempts) {
            head_loss = true;
            break;
        }
        w.hooks.sink(
            fmt::format("INJECT_ECHO_MISS:{}: typed head did not echo (attempt {}/{}) — re-driving once",
                        w.endpoint, attempt, echo_attempts));
        delivered = false;
    }
    if (outcome.persons_line) {
        // Nothing of it typed: it waits in the spool for the line, no strike.
        w.hooks.sink(fmt::format("INJECT_WAITS_FOR_LINE:{}: {}", w.endpoint, persons_line_reason));
        respool_message(w, message, persons_line_reason);
        return Settled::Next;
    }
    const bool typed_in_part = outcome.evidence && outcome.evidence->any_written();
    if (outcome.garbled) return fault_garbled(w, message, *outcome.garbled, typed_in_part);
    if (outcome.overran) {
        // Its typing is no message's: kept (parked when some of it went out),
        // and the program is given up, letting go of what it held.
        w.hooks.sink(fmt::format("INJECT_OVERRUN:{}: {} — not delivered", w.endpoint, *outcome.overran));
        finish_message(w, message, false, *outcome.overran, typed_in_part);
        raise_translation_fault(w, *outcome.overran);
        // The program is gone: what it printed and nothing typed goes now.
        discard_waiting_keys(w.keys);
        return Settled::Ended;
    }
    if (outcome.kind == DriveOutcomeKind::CommitMissed && !outcome.heard && !typed_in_part) {
        // A program that gave no answer at all is shown broken, as one that
        // ended is, until it types a message; the miss itself settles below.
        w.hooks.record_fault(w.endpoint, fmt::format("it did not answer a message within {} ms",
                                                     inject_commit_deadline().count()));
        w.hooks.clear_fault_on_delivery = true;
    }
    if (unwritten) {
        w.hooks.sink(fmt::format("INJECT_WRITE_FAIL:{}: {} — not delivered", w.endpoint, *unwritten));
        finish_message(w, message, false, *unwritten, typed_in_part);
        return Settled::Next;
    }
    if (outcome.kind == DriveOutcomeKind::StdinWriteFailed) {
        respool_message(w, message, "the translation program's input failed");
        raise_translation_fault(w, "stdin write failed");
        return Settled::Ended;
    }
    if (head_loss) {
        respool_message(w, message, "the typed head did not echo");
        w.hooks.sink(
            fmt::format("INJECT_HEAD_LOSS_SPOOL:{}: typed payload head did not echo after {} attempts "
                        "— re-spooled loud (delivered=false, recoverable); frame integrity NOT confirmed",
                        w.endpoint, echo_attempts));
        delivered_reset(w, message);
        return Settled::Next;
    }
    if (delivered) {
        finish_message(w, message, true, {}, true);
        delivered_reset(w, message);
        if (std::exchange(w.hooks.clear_fault_on_delivery, false)) w.hooks.record_fault(w.endpoint, std::nullopt);
        return Settled::Next;
    }
    if (outcome.kind == DriveOutcomeKind::StdoutDisconnected) {
        finish_message(w, message, false, "the translation program's output ended", typed_in_part);
        raise_translation_fault(w, "binary stdout disconnected");
        return Settled::Ended;
    }
    if (typed_in_part) {
        // Typed in part before the program fell silent: retyping would run its
        // first lines twice.
        ++w.strikes;
        finish_message(w, message, false, "no {commit} from the translation program within its deadline", true);
        if (w.strikes >= inject_miss_strike_budget()) {
            raise_translation_fault(w, "no {commit} within INJECT_COMMIT_DEADLINE for the strike budget");
            return Settled::Ended;
        }
        return Settled::Next;
    }
    return settle_commit_miss(w, message);
}

// One message, the receipt of a sender that may have given up on it first.
// An escaped exception faults the lane like any other fault. The sender of the
// message in flight was told it was delivered, so it goes back to the spool
// first (a possible duplicate, as with the other fault paths, beats a loss).
Settled inject_guarded(InjectWorker& w, LaneMessage message) {
    // One message at a time into the terminal, across this session's lanes:
    // the turn is taken before the message is, so a sender whose bound passes
    // while an older lane's worker still types keeps its message.
    std::unique_lock<std::mutex> turn;
    if (w.input && w.input->bookkeeping()) turn = std::unique_lock(w.input->bookkeeping()->typing_turn);
    // A sender that gave up waiting has spooled the message itself.
    if (message.receipt && !message.receipt->start()) return Settled::Next;
    w.in_flight = message.text;
    w.receipt = message.receipt;
    Settled settled = Settled::Ended;
    try {
        settled = inject_one(w, message.text);
    } catch (...) {
        try {
            if (w.in_flight) respool_message(w, *w.in_flight, "the inject worker failed");
            raise_translation_fault(w, "inject worker panicked");
        } catch (...) {
            w.faulted->store(true, std::memory_order_relaxed);
        }
    }
    w.in_flight.reset();
    w.receipt.reset();
    w.typing_held->store(false, std::memory_order_release);
    return settled;
}

// The body of the worker's thread: the queue, one message at a time, until it
// is empty; a lane every holder dropped shuts its program down at the end.
void drain_queue(const std::shared_ptr<InjectWorker>& w) {
    sys::set_thread_name("inject-worker");
    for (;;) {
        std::optional<LaneMessage> next;
        {
            std::lock_guard lock(w->queued->mu);
            if (!w->queued->items.empty()) {
                next = std::move(w->queued->items.front());
                w->queued->items.pop_front();
            } else if (!w->queued->released || w->queued->ended) {
                w->queued->running = false;
                return;
            } else {
                w->queued->ended = true;
            }
        }
        if (!next) {
            w->ending->store(true);
            term::translation_child_shutdown(*w->child);
            std::lock_guard lock(w->queued->mu);
            w->queued->running = false;
            return;
        }
        if (inject_guarded(*w, std::move(*next)) == Settled::Ended) {
            std::lock_guard lock(w->queued->mu);
            // What still waited is dropped, as a worker that ends drops it:
            // its waiters give it up at their bound and keep it.
            w->queued->items.clear();
            w->queued->ended = true;
            w->queued->running = false;
            return;
        }
    }
}

// Starts a thread for the queue; false when none can be started.
bool start_drain(const std::shared_ptr<InjectWorker>& w) {
    try {
        std::thread([w] { drain_queue(w); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void release_held_input(PtyInputWriter& input, term::HoldBuffer& hold) {
    while (auto batch = hold.take())
        (void)pty_write_plain(input, *batch);
}

}  // namespace

bool InjectReceipt::start() {
    std::lock_guard lock(mu_);
    if (state_ != State::Queued) return false;
    state_ = State::Started;
    return true;
}

InjectReceipt::Settlement InjectReceipt::settle(bool landed, std::string reason, std::optional<std::string> parked) {
    Settlement out;
    {
        std::lock_guard lock(mu_);
        if (state_ == State::HandedOver) {
            state_ = State::Settled;
            return {Settlement::Kind::HandedOver, row_};
        }
        if (state_ == State::Abandoned || state_ == State::Settled) return out;
        // The waiter cannot leave before the verdict is in, so what it answers
        // on is still there; the answer does not wait (the waiter answers
        // itself when it could not go at once).
        const bool answered = landed && answer_ && answer_();
        answer_ = nullptr;
        state_ = State::Settled;
        verdict_ = Verdict{landed, std::move(reason), answered, false, std::move(parked)};
        out.kind = Settlement::Kind::Waiter;
    }
    cv_.notify_all();
    return out;
}

InjectReceipt::Verdict InjectReceipt::wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline_, [&] { return state_ == State::Settled; })) {
        if (state_ == State::Started) {
            Verdict typing;
            typing.reason = "the terminal had not taken it all by the inject bound";
            typing.begun = true;
            return typing;
        }
        state_ = State::Abandoned;
        answer_ = nullptr;
        Verdict given_up;
        given_up.reason = "it was still queued behind other messages at the inject bound";
        return given_up;
    }
    return verdict_;
}

bool InjectReceipt::hand_over(std::int64_t row) {
    std::lock_guard lock(mu_);
    if (state_ != State::Started) return false;
    state_ = State::HandedOver;
    row_ = row;
    answer_ = nullptr;
    return true;
}

std::pair<std::string, std::string> spooled_form(std::string_view envelope) {
    while (!envelope.empty() && (envelope.back() == '\n' || envelope.back() == '\r')) envelope.remove_suffix(1);
    std::string from;
    if (auto event = proto::parse_event(envelope))
        if (auto named = proto::event_from_attr(*event)) from = std::move(*named);
    return {std::move(from), std::string(envelope)};
}

LaneHooks lane_hooks_or_default(LaneHooks hooks) {
    if (!hooks.sink) hooks.sink = stderr_line_sink();
    if (!hooks.respool) hooks.respool = default_respool;
    if (!hooks.record_fault) hooks.record_fault = default_record_fault;
    return hooks;
}

LaneHooks lane_hooks_with_sink(LineSink sink) {
    LaneHooks hooks;
    hooks.sink = std::move(sink);
    return lane_hooks_or_default(std::move(hooks));
}

std::vector<TextChunk> text_chunks(std::string_view text, std::size_t chunk) {
    std::vector<TextChunk> out;
    if (chunk == 0) chunk = 1;
    if (text.size() <= chunk) {
        out.push_back({text, PtyWrite::LastChunk});
        return out;
    }
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        const bool last = at + chunk >= text.size();
        out.push_back({text.substr(at, chunk), last ? PtyWrite::LastChunk : PtyWrite::MiddleChunk});
    }
    return out;
}

std::size_t inject_text_chunk() {
    return static_cast<std::size_t>(*proto::tunable_number("VYN_INJECT_TEXT_CHUNK"));
}
std::chrono::milliseconds inject_commit_deadline() {
    return lane_ms(*proto::tunable_number("VYN_INJECT_COMMIT_DEADLINE_MS"));
}
std::chrono::milliseconds inject_settle_window() {
    return lane_ms(*proto::tunable_number("VYN_INJECT_SETTLE_MS"));
}
std::chrono::milliseconds inject_echo_window() {
    return lane_ms(*proto::tunable_number("VYN_INJECT_ECHO_MS"));
}
std::uint32_t inject_miss_strike_budget() {
    return static_cast<std::uint32_t>(*proto::tunable_number("VYN_INJECT_MISS_STRIKE_BUDGET"));
}
std::uint32_t translate_respawn_budget() {
    return static_cast<std::uint32_t>(*proto::tunable_number("VYN_TRANSLATE_RESPAWN_BUDGET"));
}

DriveOutcome drive_translation(PtyInputWriter& input, term::HoldBuffer& hold, term::TranslationChild& child,
                               term::Receiver<term::KeyCmd>& keys, const std::string& message,
                               const LaneSession* session) {
    hold.begin();
    // Taken after the hold began: a key of the person's that came before is
    // noted in the line, and one that comes after is held behind the message.
    if (session && session->session && !session->session->person_line.claim()) {
        release_held_input(input, hold);
        DriveOutcome waits;
        waits.persons_line = true;
        return waits;
    }
    if (!term::translation_write_envelope(child, term::ToBinary::event(message))) {
        release_held_input(input, hold);
        DriveOutcome failed;
        failed.kind = DriveOutcomeKind::StdinWriteFailed;
        return failed;
    }
    // The deadline is the program's, for its answer, and typing does not move
    // it: by then its commit must have been read from it (a long message is
    // then typed at whatever pace the terminal takes it). Only while its
    // output waits unread because the worker has not typed what came before
    // does the program wait on us, and then the deadline waits with it.
    const auto commit_deadline = inject_commit_deadline();
    auto deadline = Clock::now() + commit_deadline;
    const auto delays_until = deadline;
    bool answered = false;
    // What the program may type for this message at all.
    const std::size_t budget =
        message.size() * proto::limits::translation_typed_growth + proto::limits::translation_typed_slack;
    std::size_t spent = 0;
    auto evidence = delivery_evidence_new();
    DriveOutcome outcome;
    outcome.evidence = evidence;
    bool committed = false;
    bool disconnected = false;
    // After a write the session refused (its input closed) or a command that
    // could not be read, nothing more of this message is typed; the program's
    // commands are still read up to its commit.
    bool typing = true;
    auto paced = [&](auto&& write) {
        if (!write()) typing = false;
    };
    LineTyping lines(input, session);
    // Some of the line being typed is at the terminal, not yet entered.
    bool line_open = false;
    // A line the message stops typing part-way, whatever stopped it, is
    // wiped from the program's line (the kill-line key of line editors and
    // of the line discipline alike) before anything else is typed: the held
    // keys and the next message then start on a line of their own.
    auto wipe_line = [&] {
        if (!std::exchange(line_open, false)) return;
        auto wipe = lines.wipe();
        if (wipe == LineTyping::kill_key && session && session->session) session->session->line_left = true;
        (void)pty_write_record_paced(input, PtyWrite::injected(std::move(wipe), PtyWrite::Key, evidence));
    };
    // A program that read keys for a moment only (one that read a single
    // key) can come and go between two looks at the terminal's mode, and
    // what it left unread as it went back to whole lines is a line of its
    // own that the kill key did not reach: the line editor reads it later.
    // So after such a wipe, the first thing this message types into a
    // program that reads keys is the line editor's own wipe of it.
    bool left_looked = false;
    auto wipe_left = [&] {
        if (std::exchange(left_looked, true) || !session || !session->session) return;
        if (!session->session->line_left.exchange(false)) return;
        if (input.reads_lines() == false)
            (void)pty_write_record_paced(input,
                                         PtyWrite::injected(std::string(LineTyping::editor_kill_keys), PtyWrite::Key,
                                                            evidence));
    };
    // A long line the terminal did not take whole is not entered, and
    // nothing more of the message is typed.
    auto line_done = [&] {
        paced([&] {
            auto refused = lines.line_end([&] { return evidence->wait_landed(); });
            if (!refused) return true;
            if (!outcome.lost) outcome.lost = std::move(*refused);
            wipe_line();
            return false;
        });
    };
    auto type_text = [&](std::string_view text) {
        wipe_left();
        const auto typed = lines.text(text, inject_text_chunk(), [&](std::string_view piece, bool last) {
            if (!pty_write_record_paced(input, PtyWrite::injected(std::string(piece),
                                                                  last ? PtyWrite::LastChunk : PtyWrite::MiddleChunk,
                                                                  evidence)))
                return false;
            line_open = true;
            return true;
        });
        if (typed == LineTyping::Typed::Refused) {
            if (!outcome.lost) outcome.lost = lines.refusal();
            wipe_line();
        }
        return typed == LineTyping::Typed::Done;
    };
    auto answer_in = [&] {
        if (answered) return true;
        answered = keys.any_waiting([](const term::KeyCmd& c) { return c.kind == term::KeyCmd::Kind::Commit; });
        if (answered) deadline = Clock::time_point::max();
        return answered;
    };
    while (true) {
        auto now = Clock::now();
        if (now >= deadline && !answer_in()) {
            if (!keys.sender_waits_for_room()) break;
            deadline = now + commit_deadline;
        }
        auto next = answered ? keys.recv_for(std::chrono::hours(24)) : keys.recv_for(deadline - now);
        if (next.status == term::RecvStatus::Timeout) {
            if (answered || keys.sender_waits_for_room()) continue;
            break;
        }
        if (next.status == term::RecvStatus::Disconnected) {
            disconnected = true;
            break;
        }
        term::KeyCmd& cmd = *next.value;
        outcome.heard = true;
        const std::size_t cost = 1 + (cmd.kind == term::KeyCmd::Kind::Text ? cmd.text.size() : 0) +
                                 (cmd.kind == term::KeyCmd::Kind::Key ? cmd.text.size() : 0);
        if (cmd.kind != term::KeyCmd::Kind::Commit && (spent += cost) > budget) {
            outcome.overran =
                fmt::format("it typed more than {} bytes for a message of {} bytes", budget, message.size());
            break;
        }
        if (cmd.kind == term::KeyCmd::Kind::Lost) {
            // Nothing after garbage is to be trusted: no commit is waited
            // for, and what this message typed of its line is wiped first.
            if (typing) wipe_line();
            outcome.garbled = std::move(cmd.text);
            break;
        } else if (cmd.kind == term::KeyCmd::Kind::Key) {
            if (!typing) continue;
            line_done();
            if (!typing) continue;
            if (auto bytes = term::translate_key_name(cmd.text))
                paced([&] {
                    wipe_left();
                    const bool enters = *bytes == "\r" || *bytes == "\n";
                    if (!pty_write_record_paced(input,
                                                PtyWrite::injected(std::move(*bytes), PtyWrite::Key, evidence)))
                        return false;
                    if (enters) line_open = false;
                    return true;
                });
        } else if (cmd.kind == term::KeyCmd::Kind::Text) {
            if (!typing) continue;
            outcome.typed += cmd.text;
            paced([&] { return type_text(cmd.text); });
        } else if (cmd.kind == term::KeyCmd::Kind::DelayMs) {
            // Delays are the program's own pauses: within its first deadline only.
            const auto left = delays_until - Clock::now();
            const auto asked = lane_ms(std::min<std::uint64_t>(cmd.delay_ms, std::uint64_t{1} << 40));
            if (left > Clock::duration::zero())
                std::this_thread::sleep_for(std::min<Clock::duration>(asked, left));
        } else {
            if (typing) line_done();
            committed = true;
            break;
        }
    }
    // Out of time, or the program's output ended, or it typed past what the
    // message can become, with a line typed in part: wiped, so the next
    // message does not join it.
    if (!committed && (typing || outcome.overran)) wipe_line();
    release_held_input(input, hold);
    if (disconnected)
        outcome.kind = DriveOutcomeKind::StdoutDisconnected;
    else if (committed)
        outcome.kind = DriveOutcomeKind::Committed;
    else
        outcome.kind = DriveOutcomeKind::CommitMissed;
    if (outcome.kind != DriveOutcomeKind::Committed) outcome.typed.clear();
    return outcome;
}

bool settle_probe(const LaneSession& session, const std::string& endpoint, const LineSink& sink,
                  const PtyInputWriter* input) {
    const std::uint64_t snapshot = lane_next_seq(session, sink);
    const auto window = inject_settle_window();
    const auto deadline = Clock::now() + window;
    // A program that has taken the terminal out of line mode reads its keys
    // itself (a line editor at its prompt, a full-screen program): it is
    // ready for them now, and a shell resting at its prompt prints nothing
    // more to say so. In line mode only output tells a program that is still
    // starting from one waiting for a line; the mode is looked at again as
    // the wait goes, for a program that switches without printing.
    auto reads_keys = [input] {
        if (!input) return false;
        const auto canonical = input->reads_lines();
        return canonical && !*canonical;
    };
    while (!reads_keys()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (session_output_wait(*session.session, snapshot, std::min(deadline, now + settle_mode_look)))
            return true;
    }
    if (reads_keys()) return true;
    sink(fmt::format("INJECT_SETTLE_TIMEOUT:{}: no PTY readiness echo within {}ms — proceeding "
                     "(echo-verify guards head loss)",
                     endpoint, window.count()));
    return false;
}

bool echo_check(const LaneSession& session, std::uint64_t snapshot, std::string_view typed) {
    if (typed.empty()) return true;
    if (proto::tunable_on("VYN_INJECT_FORCE_ECHO_MISS")) return false;
    const auto deadline = Clock::now() + inject_echo_window();
    const std::string_view head = typed.substr(0, echo_head_bytes);
    while (true) {
        std::string seen;
        std::uint64_t next = 0;
        {
            auto state = session_state_lock(*session.session, stderr_line_sink(), session.session_id);
            seen = output_text_since(*state, snapshot);
            next = state->next_output_seq;
        }
        if (seen.find(head) != std::string::npos) return true;
        if (Clock::now() >= deadline) return seen.empty();
        // Woken by the next chunk the program prints, so the head is seen as it lands.
        (void)session_output_wait(*session.session, next, deadline);
    }
}

std::shared_ptr<TranslationLane> translation_lane_start(
    const std::vector<std::string>& command, std::string endpoint, std::shared_ptr<PtyInputWriter> input,
    std::shared_ptr<std::atomic<std::uint32_t>> respawn_count, LaneSession session, LaneHooks hooks) {
    hooks = lane_hooks_or_default(std::move(hooks));
    auto [key_tx, key_rx] = term::make_channel<term::KeyCmd>();
    auto faulted = std::make_shared<std::atomic<bool>>(false);
    auto ending = std::make_shared<std::atomic<bool>>(false);
    // A program that ends between messages (or at its start) is a fault the
    // moment it ends: the start, the listing and the sends say so from then
    // on, and the next message rebuilds the lane, as after any fault.
    auto ended = [faulted, ending, endpoint, record = hooks.record_fault, sink = hooks.sink] {
        if (ending->load() || faulted->exchange(true)) return;
        // Run on the terminals' loop: the record's lock and sync are waited on elsewhere.
        record_write_post(endpoint, [endpoint, record] { record(endpoint, "it ended by itself"); });
        sink(fmt::format("TRANSLATION_FAULT:{}: the translation program ended by itself — idle messages spool "
                         "until a respawn or a working binary",
                         endpoint));
    };
    auto spawned = term::translation_child_spawn(command, std::move(key_tx), hooks.sink, std::move(ended));
    if (!spawned) {
        std::string words;
        for (const auto& word : command)
            words += (words.empty() ? "" : " ") + word;
        hooks.sink(
            fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — no idle PTY delivery; inbound spools "
                        "(declare/repair the binary)",
                        words, spawned.error().text()));
        hooks.record_fault(endpoint, fmt::format("it could not be started: {}", spawned.error().text()));
        return nullptr;
    }
    std::shared_ptr<term::TranslationChild> child(std::move(*spawned));
    (void)term::translation_write_envelope(
        *child, term::ToBinary::init(endpoint, sys::computer_name().value_or(std::string())));
    auto hold = std::make_shared<term::HoldBuffer>();
    auto typing_held = std::make_shared<std::atomic<bool>>(false);
    if (!respawn_count) respawn_count = std::make_shared<std::atomic<std::uint32_t>>(0);

    auto worker = std::make_shared<InjectWorker>(InjectWorker{
        .endpoint = std::move(endpoint),
        .input = std::move(input),
        .child = child,
        .hold = hold,
        .faulted = faulted,
        .respawn_count = std::move(respawn_count),
        .session = std::move(session),
        .keys = std::move(key_rx),
        .hooks = std::move(hooks),
        .verify_echo = false,
        .respooled = {},
        .strikes = 0,
        .settle_latched = false,
        .in_flight = std::nullopt,
        .receipt = nullptr,
        .typing_held = typing_held,
        .ending = std::move(ending),
    });
    worker->verify_echo =
        proto::tunable_on("VYN_INJECT_VERIFY_ECHO") || proto::tunable_on("VYN_INJECT_FORCE_ECHO_MISS");
    return std::make_shared<TranslationLane>(std::move(worker), std::move(hold), std::move(child),
                                             std::move(faulted), std::move(typing_held));
}

TranslationLane::~TranslationLane() {
    if (!worker_) return;
    bool start = false;
    {
        std::lock_guard lock(worker_->queued->mu);
        worker_->queued->released = true;
        if (!worker_->queued->running && !worker_->queued->ended) start = worker_->queued->running = true;
    }
    // The shutdown waits for the program to end: not on the dropping thread.
    if (start && !start_drain(worker_)) {
        worker_->ending->store(true);
        term::translation_child_shutdown(*worker_->child);
    }
}

bool TranslationLane::send(LaneMessage message) const {
    bool start = false;
    {
        std::lock_guard lock(worker_->queued->mu);
        if (worker_->queued->ended) return false;
        worker_->queued->items.push_back(std::move(message));
        if (!worker_->queued->running) start = worker_->queued->running = true;
    }
    if (!start || start_drain(worker_)) return true;
    // Not taken: the sender keeps it, as from a lane that has ended. It stood
    // first (no thread ran, so the queue was empty); what others queued
    // meanwhile gets one more try, else their waiters keep theirs at the bound.
    bool again = false;
    {
        std::lock_guard lock(worker_->queued->mu);
        worker_->queued->items.pop_front();
        again = !worker_->queued->items.empty();
        worker_->queued->running = again;
    }
    if (again && !start_drain(worker_)) {
        std::lock_guard lock(worker_->queued->mu);
        worker_->queued->items.clear();
        worker_->queued->running = false;
    }
    return false;
}

void translation_lane_user_typed(const TranslationLane& lane) {
    if (lane.faulted() || !lane.child()) return;
    (void)term::translation_write_envelope(*lane.child(), term::ToBinary::input());
}

bool translation_lane_type_or_hold(const std::shared_ptr<TranslationLane>& lane, PtyInputWriter& input,
                                   std::string_view bytes) {
    if (lane && lane->hold().push(bytes)) return true;
    return pty_write_plain(input, bytes);
}

}  // namespace vyn::broker
