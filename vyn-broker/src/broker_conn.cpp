/*
 * Writes frames to one client connection, one writer at a time, and bounds how long each may take.
 * The send half rests in gate_: a writer takes it out, writes without the gate lock and puts it
 * back, while others wait on gate_cv_. When a write fails or a deadline passes, the connection is
 * poisoned, its socket shut down and the half kept out of the gate. A watchdog thread, started by
 * the first write that cannot finish at once, does this for a stuck writer. Starts and healthy
 * closes go into a periodic summary.
 */
#include "vyn/broker/broker_conn.hpp"

#include <cstdio>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/sys/peer_cred.hpp"
#include "vyn/sys/unix_socket.hpp"

namespace vyn::broker {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t label_limit = 240;
constexpr std::string_view ellipsis = "\u2026";
constexpr auto watchdog_recancel = std::chrono::milliseconds(100);
constexpr std::size_t now_unlooked_bytes = broker_conn_now_whole_bytes;

std::atomic<std::uint64_t> next_conn_id{1};

// The first call fixes the zero point that mono_ms counts from, which is why conn_clock_start does
// nothing but call this.
SteadyClock::time_point mono_anchor() {
    static const SteadyClock::time_point anchor = SteadyClock::now();
    return anchor;
}

class SystemConnClock final : public ConnClock {
  public:
    std::uint64_t wall_ms() const override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
    }
    std::uint64_t mono_ms() const override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - mono_anchor());
        return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
    }
};

std::string stamp(const ConnClock& clock) {
    return fmt::format("wall_ms={} mono_ms={}", clock.wall_ms(), clock.mono_ms());
}

SteadyClock::time_point deadline_after(std::chrono::milliseconds bound) {
    auto now = SteadyClock::now();
    if (bound > SteadyClock::time_point::max() - now) return SteadyClock::time_point::max();
    return now + bound;
}

IoError poisoned_error() {
    return IoError::broken_pipe("broker conn poisoned (bounded write retired the physical connection)");
}
IoError overrun_error() {
    return IoError::timed_out("broker conn write exceeded its bound (conn poisoned + aborted)");
}

}  // namespace

LineSink stderr_line_sink() {
    return [](std::string_view line) {
        std::string text(line);
        text += '\n';
        // One write per line, so lines of concurrent writers never mix; a
        // failure to log is ignored.
        (void)std::fwrite(text.data(), 1, text.size(), stderr);
        (void)std::fflush(stderr);
    };
}

void sink_line(const LineSink& sink, std::string_view line) {
    if (sink)
        sink(line);
    else
        stderr_line_sink()(line);
}

const ConnClock& system_conn_clock() {
    static const SystemConnClock clock;
    return clock;
}

void conn_clock_start() {
    (void)mono_anchor();
}

ConnLifecycleStats::ConnLifecycleStats(const ConnClock& clock)
    : clock_(clock), window_start_ms_(clock.mono_ms()) {}

ConnLifecycleStats& ConnLifecycleStats::process() {
    static ConnLifecycleStats stats;
    return stats;
}

// Counts one start or close and, once 60 seconds have passed since the window opened, reports both
// counts and opens a new window. No timer drives it: with a window opened at 0, an event at 59999
// is only counted, and the next at 75000 reports interval_ms=75000 with itself included.
void conn_lifecycle_summary(ConnLifecycleStats& stats, LifecycleMark mark, const LineSink& sink) {
    std::uint64_t starts = 0, closes = 0, elapsed = 0;
    {
        std::lock_guard lock(stats.mu_);
        auto& count = mark == LifecycleMark::Start ? stats.starts_ : stats.closes_;
        // At its maximum the count stays put instead of wrapping to 0.
        if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
        std::uint64_t now = stats.clock_.mono_ms();
        elapsed = now > stats.window_start_ms_ ? now - stats.window_start_ms_ : 0;
        if (elapsed < 60'000) return;
        starts = std::exchange(stats.starts_, 0);
        closes = std::exchange(stats.closes_, 0);
        stats.window_start_ms_ = now;
    }
    // Called after the lock is released, so a slow sink does not hold up other connections that
    // want to count.
    sink(
        fmt::format("CONN_LIFECYCLE_SUMMARY: scope=broker-ipc {} interval_ms={} starts={} closes={} "
                    "[REQ-CONN-HEALTHY-LIFECYCLE-BOUNDED]",
                    stamp(stats.clock()), elapsed, starts, closes));
}

std::chrono::milliseconds brain_write_deadline() {
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(*proto::tunable_number("VYN_BRAIN_WRITE_DEADLINE_MS")));
}

// A failed lookup and a pid of 0 both come back as no pid.
std::optional<std::uint32_t> BrokerConn::peer_pid() const {
    auto pid = sys::socket_peer_pid(pipe_->raw_handle());
    if (!pid || *pid == 0) return std::nullopt;
    return *pid;
}

bool BrokerConn::input_pending() const {
    return sys::socket_input_pending(pipe_->raw_handle());
}

// pipe_ keeps its own share of the socket, so poison and retire can shut it down while a writer
// has the half out of gate_. Its initialiser must run before the one that moves half, so the order
// of the members in the class matters.
BrokerConn::BrokerConn(SendHalf half, BrokerConnOptions options)
    : id_(next_conn_id.fetch_add(1)),
      bound_(options.bound),
      stats_(options.stats != nullptr ? *options.stats : ConnLifecycleStats::process()),
      sink_(options.sink ? std::move(options.sink) : stderr_line_sink()),
      pipe_(half.shared_socket()),
      gate_(std::move(half)) {}

void BrokerConn::start_watchdog() {
    // Under the watch lock. Once released, the connection gets no thread that
    // nothing would join.
    if (watchdog_tried_ || stop_) return;
    // Set before the attempt, so later writes do not try again after a failed thread start.
    watchdog_tried_ = true;
    try {
        watchdog_ = std::thread([this] {
            sys::set_thread_name("conn-watchdog");
            watchdog();
        });
    } catch (const std::system_error&) {
        // Without a watchdog, waiting writers still honour the bound and poison
        // the connection, which cancels a stuck write.
    }
}

// True means the whole frame went out, false that a now-only write got nothing in. Any error, one
// from encoding included, makes checkout_in poison and retire the connection.
std::expected<bool, IoError> BrokerConn::write_watched(const SendHalf& half, const Envelope* envelope,
                                                       std::string_view encoded, std::uint64_t seq,
                                                       SteadyClock::time_point deadline, bool now_only) {
    std::expected<std::string, IoError> frame;
    if (envelope) {
        frame = encode_frame(*envelope);
        if (!frame) return std::unexpected(std::move(frame.error()));
        encoded = *frame;
    }
    const auto bytes = std::as_bytes(std::span(encoded));
    // Most replies fit the socket's free buffer: such a write never waits, so
    // there is nothing to bound, and the connection starts no watchdog thread
    // (a new thread's first run costs more than the whole reply).
    auto sent = half.socket().write_now(bytes);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent == bytes.size()) return true;
    // A write that may not wait and took none of it is busy (a small frame,
    // sent with no look for room before: a syscall less on an echo's road).
    if (now_only && *sent == 0) return false;

    bool wake = false;
    {
        std::lock_guard watch(watch_mu_);
        start_watchdog();
        // The sequence number lets the watchdog tell this write from a later one that is armed by
        // the time it wakes.
        armed_ = Armed{seq, deadline};
        // A watchdog that already wakes early enough is left asleep. If it sleeps until 5000 and
        // this write is due at 5200, it wakes at 5000, finds a new sequence number and sleeps on
        // until 5200.
        wake = !watch_until_ || deadline < *watch_until_;
    }
    if (wake) watch_cv_.notify_all();
    // Once part of a frame is in the socket the rest must follow, or the next frame would start in
    // the middle of this one. So even a now-only write may wait here.
    auto written = half.socket().write_all(bytes.subspan(*sent), {});
    {
        // The watchdog finds it disarmed when it next wakes.
        std::lock_guard watch(watch_mu_);
        if (armed_ && armed_->seq == seq) armed_.reset();
    }
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
}

BrokerConn::~BrokerConn() {
    release();
}

std::shared_ptr<BrokerConn> conn_open(SendHalf half, BrokerConnOptions options) {
    return std::make_shared<BrokerConn>(std::move(half), std::move(options));
}

void BrokerConn::emit(const std::string& line) const {
    sink_(line);
}

std::expected<CheckoutResult, IoError> BrokerConn::checkout(const Envelope& envelope,
                                                            const std::function<bool()>& still_wanted) {
    return checkout_in(&envelope, {}, still_wanted, /*now_only=*/false);
}

std::expected<CheckoutResult, IoError> BrokerConn::checkout_now(const Envelope& envelope) {
    return checkout_in(&envelope, {}, {}, /*now_only=*/true);
}

std::expected<CheckoutResult, IoError> BrokerConn::checkout_encoded(std::string_view frame) {
    return checkout_in(nullptr, frame, {}, /*now_only=*/false);
}

std::expected<CheckoutResult, IoError> BrokerConn::checkout_now_encoded(std::string_view frame) {
    return checkout_in(nullptr, frame, {}, /*now_only=*/true);
}

// The common path of the four checkout calls. Sent, Skipped and Busy leave the connection usable;
// an error means it is poisoned. The deadline is set before the wait for the half, so a writer
// that waits 300 ms of a 1000 ms bound has 700 ms left for its write.
std::expected<CheckoutResult, IoError> BrokerConn::checkout_in(const Envelope* envelope, std::string_view encoded,
                                                               const std::function<bool()>& still_wanted,
                                                               bool now_only) {
    const auto deadline = deadline_after(bound_);
    std::unique_lock gate(gate_mu_, std::defer_lock);
    if (!now_only)
        gate.lock();
    else if (!gate.try_lock())
        return CheckoutResult::Busy;
    for (;;) {
        // Tested on every turn, because poison wakes the waiters and the half may never come back.
        if (poisoned_.load()) return std::unexpected(poisoned_error());
        if (gate_) {
            // Asked only once the half is at hand, so the answer is fresh. It runs with gate_mu_
            // held and must not call back into a checkout on this connection.
            if (still_wanted && !still_wanted()) return CheckoutResult::Skipped;
            // A small frame already encoded needs no look first: the socket
            // takes it whole or not at all, and the write itself tells which.
            // Anything larger is written only into room the socket shows.
            if (now_only && (envelope || encoded.size() > now_unlooked_bytes) &&
                !sys::socket_writable_now(gate_->raw_handle()))
                return CheckoutResult::Busy;
            // The first writer to take the half marks the connection's start. A connection that is
            // never written to adds no start but can still add a close, so the two counts need not
            // match.
            bool first = false;
            {
                std::lock_guard lock(label_mu_);
                if (!first_write_) {
                    first_write_.emplace(stats_.clock().wall_ms(), stats_.clock().mono_ms());
                    first = true;
                }
            }
            // An empty gate_ is what keeps other writers off, so the mutex can be released during
            // the write and those waiting can still reach their own deadlines.
            SendHalf half = std::move(*gate_);
            gate_.reset();
            const std::uint64_t seq = ++write_seq_;
            gate.unlock();

            if (first) conn_lifecycle_summary(stats_, LifecycleMark::Start, sink_);
            auto written = write_watched(half, envelope, encoded, seq, deadline, now_only);

            gate.lock();
            // A write can succeed just as another thread poisons the connection, so success alone
            // does not put the half back.
            if (written && !poisoned_.load()) {
                gate_ = std::move(half);
                gate.unlock();
                gate_cv_.notify_all();
                return *written ? CheckoutResult::Sent : CheckoutResult::Busy;
            }
            gate.unlock();
            poison(written ? std::nullopt : std::optional<IoError>(written.error()));
            retire();
            {
                std::lock_guard lock(retired_mu_);
                retired_half_ = std::move(half);
            }
            gate_cv_.notify_all();
            // Tested before the write's own error: a write cut off by the watchdog fails because
            // its socket was shut down, and that error would hide the real cause.
            if (timed_out_.load()) return std::unexpected(overrun_error());
            if (!written) return std::unexpected(std::move(written.error()));
            return std::unexpected(poisoned_error());
        }
        if (now_only) return CheckoutResult::Busy;
        if (SteadyClock::now() >= deadline) {
            // A waiter that runs out of time retires the connection though its own frame was never
            // begun. The flag is set first because poison reads it to choose its log line, and the
            // gate is unlocked because poison locks it.
            timed_out_.store(true);
            gate.unlock();
            poison(std::nullopt);
            return std::unexpected(overrun_error());
        }
        gate_cv_.wait_until(gate, deadline);
    }
}

// Logs only for the first caller, but shuts down and wakes waiters on every call, since the
// watchdog repeats it. The caller must hold neither gate_mu_ nor watch_mu_, as both are taken
// here.
void BrokerConn::poison(const std::optional<IoError>& error) {
    if (!poisoned_.exchange(true)) {
        std::string description = describe();
        if (timed_out_.load()) {
            emit(fmt::format(
                "CONN_WRITE_POISONED: {} \u2014 physical broker conn retired: a write exceeded its {}ms "
                "bound; in-flight I/O aborted, conn never reused "
                "[REQ-HAZARD-SHAREDSEND-NO-BLOCKING-WRITE-UNDER-LOCK]",
                description, bound_.count()));
        } else {
            std::string detail = error ? fmt::format("{}: {}", error->kind_name(), error->text())
                                       : std::string("write failed");
            emit(fmt::format(
                "CONN_WRITE_RETIRED: {} \u2014 organic write failure ({}); physical broker conn "
                "poisoned + retired, never reused (same retire behavior as POISONED \u2014 only the "
                "failure class differs) [REQ-CONN-POISON-DIAL-SCOPE]",
                description, detail));
        }
    }
    // Cancelling the pending write: a blocked send on a socket shut down in both
    // directions returns at once with an error. Harmless to repeat.
    pipe_->shutdown();
    { std::lock_guard lock(gate_mu_); }
    // The mutex was taken and dropped just above so that a waiter which had tested poisoned_ but
    // not yet gone to sleep is now waiting; without that it could miss this wake-up and sleep
    // until its deadline.
    gate_cv_.notify_all();
    { std::lock_guard lock(watch_mu_); }
    watch_cv_.notify_all();
}

void BrokerConn::retire() {
    // The client's side ends: it reads end of stream once it has drained what
    // was already delivered.
    if (!retired_.exchange(true)) pipe_->shutdown();
}

// Follows one armed write at a time. On overrun it poisons the connection, repeats that every 100
// ms until the writer disarms, and then retires it. The watch lock is dropped around each poison,
// which takes it itself.
void BrokerConn::watchdog() {
    std::unique_lock lock(watch_mu_);
    while (!stop_) {
        if (!armed_) {
            watch_until_.reset();
            watch_cv_.wait(lock);
            continue;
        }
        // A copy, because armed_ can be cleared or replaced whenever a wait gives up the lock.
        const Armed watched = *armed_;
        auto same_armed = [&] { return armed_ && armed_->seq == watched.seq; };
        watch_until_ = watched.deadline;
        while (!stop_ && same_armed() && SteadyClock::now() < watched.deadline)
            watch_cv_.wait_until(lock, watched.deadline);
        if (stop_) return;
        // The write finished in time, or another has taken its place; start over with whatever is
        // armed now.
        if (!same_armed()) continue;
        watch_until_.reset();  // poisoning: every arm may wake it

        lock.unlock();
        timed_out_.store(true);
        poison(std::nullopt);
        lock.lock();
        while (!stop_ && same_armed()) {
            watch_cv_.wait_for(lock, watchdog_recancel);
            if (stop_ || !same_armed()) break;
            lock.unlock();
            poison(std::nullopt);
            lock.lock();
        }
        if (stop_) return;
        lock.unlock();
        retire();
        lock.lock();
    }
}

// Joins words with spaces up to 240 bytes. With 235 held, a 4-byte word makes exactly 240 and
// fits; a 5-byte one is replaced by the ellipsis, which closes the label to all later words, short
// ones too.
void BrokerConn::append_label(std::string_view word) {
    std::lock_guard lock(label_mu_);
    if (label_.ends_with(ellipsis)) return;
    if (label_.size() + word.size() + 1 > label_limit) {
        label_ += ellipsis;
        return;
    }
    if (!label_.empty()) label_ += ' ';
    label_ += word;
}

// Label and stamp are copied under the lock and formatted after it, so each line shows a matching
// pair.
std::string BrokerConn::describe() const {
    std::string label;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first;
    {
        std::lock_guard lock(label_mu_);
        label = label_.empty() ? std::string("role=unattributed") : label_;
        first = first_write_;
    }
    std::string now = stamp(stats_.clock());
    if (!first) return fmt::format("conn={} {} {} first_write=none", id_, label, now);
    return fmt::format("conn={} {} {} first_write_wall_ms={} first_write_mono_ms={}", id_, label, now,
                       first->first, first->second);
}

void BrokerConn::lifecycle_event(std::string_view event, std::string_view detail) {
    // A stream's subscription comes and goes with each message: its two events
    // are for the debug level; the rest mark what goes wrong, and stay.
    if ((event == "stream-sub-attach" || event == "stream-sub-release") && !proto::log_debug_enabled()) return;
    emit(fmt::format("CONN_LIFECYCLE: {} event={}{}{} [REQ-CONN-POISON-ATTRIBUTION]", describe(), event,
                     detail.empty() ? "" : " ", detail));
}

// Only the first call acts. A poisoned connection gets a line of its own and is not counted as a
// close. It must not run on the watchdog thread, which would then be joining itself.
void BrokerConn::release() {
    if (released_.exchange(true)) return;
    if (poisoned_.load())
        lifecycle_event("transport-close", fmt::format("poisoned=true timed_out={}", timed_out_.load()));
    else
        conn_lifecycle_summary(stats_, LifecycleMark::Close, sink_);
    {
        std::lock_guard lock(watch_mu_);
        // Set under the watch lock, which start_watchdog also runs under, so no thread can be
        // started after the join below has been decided.
        stop_ = true;
    }
    watch_cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
}

}  // namespace vyn::broker
