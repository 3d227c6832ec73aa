#include "inject_worker.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "vyn/broker/session/inject_tunables.hpp"
#include "vyn/broker/session/person_line.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/settle_probe.hpp"
#include "vyn/broker/session/translation_drive.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/term/translation.hpp"

namespace vyn::broker {

namespace {

constexpr std::uint32_t echo_attempts = 2;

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

// Names the lane's fault on record unless its program's end named it first;
// either way before the lane shows faulted.
void name_fault(InjectWorker& w, std::string_view reason) {
    if (!w.fault_named->exchange(true)) w.hooks.record_fault(w.endpoint, std::string(reason));
    w.faulted->store(true);
}

void raise_translation_fault(InjectWorker& w, std::string_view reason) {
    name_fault(w, reason);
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
    name_fault(w, reason);
    finish_message(w, message, false, why, typed_in_part);
    raise_translation_fault(w, reason);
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
        // A message missed once is tried again at once, so its sender has
        // waited out every try of the run: the line counts them.
        const std::uint32_t tries = w.strikes + 1;
        const auto deadline_ms = inject_commit_deadline().count();
        w.hooks.record_fault(w.endpoint,
                             tries == 1 ? fmt::format("it did not answer a message within {} ms", deadline_ms)
                                        : fmt::format("it did not answer within {} ms, {} tries in a row",
                                                      deadline_ms, tries));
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

}  // namespace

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

}  // namespace vyn::broker
