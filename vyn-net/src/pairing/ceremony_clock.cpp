/*
 * Keeps the clock used for pairing codes: the system time plus an offset learned from an NTP
 * server. The offset is refreshed when it has grown old or when the system clock moved differently
 * from the monotonic one; if no server answers it falls back to zero and the clock counts as
 * uncorrected. A refresh blocks its caller, so the async calls run it on one worker thread,
 * started on first use. The clock's own mutex guards the offset and its times, and the worker has
 * a separate one for its queue. Free functions give access to one process-wide instance.
 */
#include "vyn/net/pairing/ceremony_clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <stop_token>
#include <thread>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/resolve.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/sys/udp_socket.hpp"

namespace vyn::net {

namespace {

constexpr std::string_view lost_line =
    "NTP_TOTP_UNCORRECTED: all NTP servers unreachable — ceremony clock = raw system clock";
constexpr std::string_view regained_line =
    "NTP_TOTP_CORRECTED: NTP reachable again — ceremony clock re-synced";

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// |a − b| without overflow (unsigned arithmetic wraps to the right value).
std::uint64_t abs_diff(std::int64_t a, std::int64_t b) {
    // For a = 3 and b = -2 the casts give 3 and 2^64 - 2, whose wrapped difference is 5.
    const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

// ntp − sys as a signed offset, saturating.
std::int64_t offset_between(std::uint64_t ntp, std::uint64_t sys) {
    if (ntp >= sys) return static_cast<std::int64_t>(std::min<std::uint64_t>(ntp - sys, i64_max));
    const std::uint64_t behind = sys - ntp;
    // NTP at 100 against a system clock at 130 gives -30. A gap above the signed maximum is caught
    // before the cast, which could not hold it as a positive number.
    return behind > i64_max ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(behind);
}

// secs + offset, saturating at 0 and at the largest value.
std::uint64_t add_offset(std::uint64_t secs, std::int64_t offset) {
    if (offset >= 0) {
        const auto up = static_cast<std::uint64_t>(offset);
        return secs > u64_max - up ? u64_max : secs + up;
    }
    // Negating the smallest int64 would overflow, so one is added before the negation and again
    // after it: -30 becomes 29, then 30.
    const std::uint64_t down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return secs < down ? 0 : secs - down;
}

std::uint64_t unix_secs_of(std::chrono::system_clock::time_point tp) {
    const auto since = tp.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// Reports an event only when the state changes, so a run of failed refreshes logs the loss once
// and the first answer after it logs the recovery.
NtpTransition ntp_transition(bool previously_uncorrected, bool answered) {
    if (answered) return {false, previously_uncorrected ? NtpEvent::Regained : NtpEvent::None};
    return {true, previously_uncorrected ? NtpEvent::None : NtpEvent::Lost};
}

std::int64_t wall_elapsed_secs(std::chrono::system_clock::time_point now,
                               std::chrono::system_clock::time_point last) {
    // Truncated toward zero either way, like a difference of whole seconds
    // taken in the direction the clock moved.
    return std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
}

// Compares how far both clocks moved: 3600 wall seconds against 10 monotonic ones differ by 3590.
// A difference equal to the tolerance is not yet a jump.
bool clock_jump_exceeds(std::int64_t wall_secs, std::chrono::steady_clock::duration mono) {
    const std::int64_t mono_secs = std::chrono::duration_cast<std::chrono::seconds>(mono).count();
    return abs_diff(wall_secs, mono_secs) > static_cast<std::uint64_t>(NTP_CLOCK_JUMP_TOLERANCE_SECS);
}

bool ntp_refresh_due(std::optional<std::chrono::steady_clock::time_point> last_mono,
                     std::optional<std::chrono::system_clock::time_point> last_sys,
                     std::chrono::steady_clock::time_point now_mono,
                     std::chrono::system_clock::time_point now_sys) {
    // No earlier reading, or one cleared by reset, always calls for a query.
    if (!last_mono || !last_sys) return true;
    const auto mono = std::max(now_mono - *last_mono, std::chrono::steady_clock::duration::zero());
    if (mono >= NTP_REFRESH_INTERVAL) return true;
    // Within the interval only a step of the system clock forces a refresh, since the stored
    // offset was measured against the clock before the step.
    return clock_jump_exceeds(wall_elapsed_secs(now_sys, *last_sys), mono);
}

std::array<std::uint8_t, 48> ntp_request() {
    std::array<std::uint8_t, 48> request{};
    request[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
    return request;
}

std::optional<std::uint64_t> ntp_parse_reply(std::span<const std::uint8_t> reply) {
    // The seconds of the server's transmit time lie in bytes 40 to 43, most significant first; the
    // fraction after them is not needed.
    if (reply.size() < 44) return std::nullopt;
    const std::uint64_t secs = std::uint64_t{reply[40]} << 24 | std::uint64_t{reply[41]} << 16 |
                               std::uint64_t{reply[42]} << 8 | std::uint64_t{reply[43]};
    // A time before 1970, an all-zero field included, is rejected; the subtraction would wrap.
    if (secs < NTP_UNIX_EPOCH_DELTA) return std::nullopt;
    return secs - NTP_UNIX_EPOCH_DELTA;
}

// Makes one exchange on a fresh socket of the server's address family. The timeout applies to the
// send and to the receive separately, and every failure looks the same to the caller: nullopt.
std::optional<std::uint64_t> ntp_query_addr(const sys::SocketAddr& server,
                                            std::chrono::milliseconds timeout) {
    auto socket = sys::UdpSocket::bind_unspecified(server.family);
    if (!socket || !socket->set_read_timeout(timeout) || !socket->set_write_timeout(timeout))
        return std::nullopt;
    if (!socket->send_to(server, ntp_request())) return std::nullopt;
    std::array<std::uint8_t, proto::limits::sntp_reply_bytes> reply{};
    auto got = socket->receive_from(server, reply);
    if (!got) return std::nullopt;
    // Only the bytes received are passed on, so a short reply fails the length check instead of
    // being read as zeros.
    return ntp_parse_reply(std::span(reply.data(), *got));
}

std::vector<sys::SocketAddr> ntp_order_addrs(std::vector<sys::SocketAddr> addrs) {
    // IPv4 goes first and the resolver's order is kept within each group: v6a, v4a, v6b, v4b
    // becomes v4a, v4b, v6a, v6b.
    std::stable_partition(addrs.begin(), addrs.end(),
                          [](const sys::SocketAddr& a) { return a.family == sys::SocketAddr::Family::V4; });
    return addrs;
}

std::optional<std::uint64_t> ntp_query_host(std::string_view server, std::chrono::milliseconds timeout) {
    auto addrs = sys::resolve_host_port(server);
    if (!addrs) return std::nullopt;
    // Each address gets the full timeout, so several silent ones add up before the host is given
    // up.
    for (const auto& addr : ntp_order_addrs(std::move(*addrs))) {
        if (auto secs = ntp_query_addr(addr, timeout)) return secs;
    }
    return std::nullopt;
}

// A valid setting replaces the defaults entirely, and "off" leaves no server to ask. A value that
// is not UTF-8 is treated as unset.
std::vector<std::string> ntp_servers_from(const std::optional<std::string>& env_value,
                                          std::span<const std::string> defaults) {
    if (env_value && proto::is_valid_utf8(*env_value)) {
        if (*env_value == "off") return {};
        return {*env_value};
    }
    return {defaults.begin(), defaults.end()};
}

std::span<const std::string> ntp_default_servers() {
    return {};
}

// One thread that runs readings for callers that must not block; started at
// the first of them.
struct CeremonyClock::Worker {
    // Guards both the queue and the thread handle, which post and the destructor touch from other
    // threads.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::move_only_function<void()>> jobs;
    std::jthread thread;

    void run(std::stop_token stop) {
        sys::set_thread_name("ceremony-clock");
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, stop, [&] { return !jobs.empty(); });
            // A stop still finishes what was queued: each job is a caller
            // waiting for its reading.
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            // Released while the job runs, so callers can queue more during a slow query.
            lock.unlock();
            job();
            lock.lock();
        }
    }
};

CeremonyClock::CeremonyClock(CeremonyClockSources sources)
    : sources_(std::move(sources)), worker_(std::make_unique<Worker>()) {
    if (!sources_.monotonic) sources_.monotonic = [] { return std::chrono::steady_clock::now(); };
    if (!sources_.system) sources_.system = [] { return std::chrono::system_clock::now(); };
    if (!sources_.servers) {
        sources_.servers = [] {
            return ntp_servers_from(proto::tunable_text("VYN_NTP_SERVER"), ntp_default_servers());
        };
    }
}

CeremonyClock::~CeremonyClock() {
    // Declared outside the locked block so that the join happens after the mutex is released; the
    // worker needs that mutex to drain its queue.
    std::jthread thread;
    {
        std::lock_guard lock(worker_->mutex);
        thread = std::move(worker_->thread);
    }
    // jthread's destructor asks the worker to stop and joins it.
}

std::uint64_t CeremonyClock::system_unix_secs() const {
    return unix_secs_of(sources_.system());
}

void CeremonyClock::log_line(std::string_view text) {
    if (sources_.log != nullptr) {
        proto::emit_line(*sources_.log, text);
    } else {
        proto::emit_line(text);
    }
}

std::optional<std::int64_t> CeremonyClock::query_offset() {
    // Being switched off looks like no server answering, so update then drops to a zero offset.
    if (!enabled_.load()) return std::nullopt;
    for (const std::string& server : sources_.servers()) {
        if (auto secs = ntp_query_host(server, proto::limits::sntp_exchange_time)) {
            // Whole seconds on both sides; the round trip is not compensated.
            return offset_between(*secs, system_unix_secs());
        }
    }
    return std::nullopt;
}

// The mutex is held through the query: callers arriving meanwhile wait and then use the new offset
// instead of querying again.
std::int64_t CeremonyClock::update() {
    std::lock_guard lock(mutex_);
    const auto now_mono = sources_.monotonic();
    const auto now_sys = sources_.system();
    if (!ntp_refresh_due(last_mono_, last_sys_, now_mono, now_sys)) return offset_;

    const std::optional<std::int64_t> outcome = query_offset();
    const NtpTransition t = ntp_transition(uncorrected_, outcome.has_value());
    uncorrected_ = t.uncorrected;
    // A failed refresh discards the previous offset too.
    offset_ = outcome.value_or(0);
    // The times read before the query: a slow query must not hide a step of
    // the system clock that happened during it.
    last_mono_ = now_mono;
    // Recorded after a failure as well, so the next attempt waits for the interval or a clock
    // jump.
    last_sys_ = now_sys;

    if (t.event == NtpEvent::Lost) log_line(lost_line);
    if (t.event == NtpEvent::Regained) log_line(regained_line);
    if (offset_ != 0) {
        log_line(fmt::format(
            "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
            offset_));
    }
    return offset_;
}

std::uint64_t CeremonyClock::now() {
    const std::int64_t offset = update();
    // The system clock is read again after the refresh, so time spent on the query is included.
    return add_offset(system_unix_secs(), offset);
}

NtpClockReading CeremonyClock::state() {
    // update takes the mutex itself, so it must be called before the lock below.
    const std::int64_t offset = update();
    std::lock_guard lock(mutex_);
    return {offset, !uncorrected_};
}

// Forgets only the times, which makes the next update query. The offset and the uncorrected flag
// stay, so that query still logs a change correctly.
void CeremonyClock::reset() {
    std::lock_guard lock(mutex_);
    last_mono_.reset();
    last_sys_.reset();
}

// Takes effect at the next refresh that is due; until then the current offset stays in use.
void CeremonyClock::set_enabled(bool on) {
    enabled_.store(on);
}

void CeremonyClock::post(std::move_only_function<void()> job) {
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back(std::move(job));
    if (!worker_->thread.joinable()) {
        // The raw pointer stays valid because the clock's destructor joins the thread before
        // worker_ is released.
        worker_->thread = std::jthread([w = worker_.get()](std::stop_token stop) { w->run(stop); });
    }
    worker_->wake.notify_one();
}

// The callback runs on the worker thread, so a slow one delays the readings queued behind it.
void CeremonyClock::now_async(std::move_only_function<void(std::uint64_t)> done) {
    post([this, done = std::move(done)]() mutable { done(now()); });
}

void CeremonyClock::state_async(std::move_only_function<void(NtpClockReading)> done) {
    post([this, done = std::move(done)]() mutable { done(state()); });
}

CeremonyClock& ceremony_clock() {
    // Never deleted, so its destructor does not run at exit and the clock stays usable while other
    // statics are destroyed.
    static CeremonyClock* const clock = new CeremonyClock();
    return *clock;
}

std::uint64_t ceremony_clock_now() {
    return ceremony_clock().now();
}
std::int64_t ntp_clock_update() {
    return ceremony_clock().update();
}
NtpClockReading ntp_clock_state() {
    return ceremony_clock().state();
}
void ntp_reset() {
    ceremony_clock().reset();
}
void ntp_set_enabled(bool on) {
    ceremony_clock().set_enabled(on);
}
// The plain system time, without the offset that ceremony_clock_now applies.
std::uint64_t system_unix_secs() {
    return unix_secs_of(std::chrono::system_clock::now());
}

}  // namespace vyn::net
