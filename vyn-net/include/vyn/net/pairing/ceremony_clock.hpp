#pragma once
// The ceremony clock: Unix seconds corrected by an offset learned from an
// SNTP server, so that two machines with skewed system clocks still agree on
// the 30-second step of their time codes. The correction lives only in the
// process; the system clock is never set. The pairing host, the seed proof,
// the daemon's code checks and the joining command line read it.
//
// The state sits behind one lock that is held through a query, which can
// block for seconds. Code on an asynchronous runtime thread must not wait for
// that: it uses now_async / state_async (or ceremony_clock_async.hpp), which
// run the reading on the clock's own worker thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/sys/socket_addr.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::net {

inline constexpr std::chrono::seconds NTP_REFRESH_INTERVAL{900};
inline constexpr std::int64_t NTP_CLOCK_JUMP_TOLERANCE_SECS = 2;
inline constexpr std::uint64_t NTP_UNIX_EPOCH_DELTA = 2'208'988'800;

// (offset seconds, NTP-corrected), as users are shown it.
struct NtpClockReading {
    std::int64_t offset_secs = 0;
    bool corrected = false;
    bool operator==(const NtpClockReading&) const = default;
};

enum class NtpEvent { None, Lost, Regained };
struct NtpTransition {
    bool uncorrected = false;
    NtpEvent event = NtpEvent::None;
    bool operator==(const NtpTransition&) const = default;
};

// The new uncorrected flag, and the line to write, after a query that did or
// did not get an answer.
NtpTransition ntp_transition(bool previously_uncorrected, bool answered);

// now − last in whole seconds, negative when the system clock went back.
std::int64_t wall_elapsed_secs(std::chrono::system_clock::time_point now,
                               std::chrono::system_clock::time_point last);
// Whether the system clock moved more than 2 s apart from the monotonic one.
bool clock_jump_exceeds(std::int64_t wall_secs, std::chrono::steady_clock::duration mono);
// Whether a reading must query: never queried, 900 s passed on the monotonic
// clock, or the system clock was stepped.
bool ntp_refresh_due(std::optional<std::chrono::steady_clock::time_point> last_mono,
                     std::optional<std::chrono::system_clock::time_point> last_sys,
                     std::chrono::steady_clock::time_point now_mono,
                     std::chrono::system_clock::time_point now_sys);

// The 48-byte client request: version 4, mode 3, everything else zero.
std::array<std::uint8_t, 48> ntp_request();
// Unix seconds from the transmit time's seconds (bytes 40–43); none for a
// reply under 44 bytes or a time before 1970.
std::optional<std::uint64_t> ntp_parse_reply(std::span<const std::uint8_t> reply);
// One exchange with one address, bounded by `timeout`; none on any failure.
std::optional<std::uint64_t> ntp_query_addr(const sys::SocketAddr& server, std::chrono::milliseconds timeout);
// IPv4 addresses first, then IPv6, each family in the resolver's order.
std::vector<sys::SocketAddr> ntp_order_addrs(std::vector<sys::SocketAddr> addrs);
// "host:port" resolved and asked address by address until one answers.
std::optional<std::uint64_t> ntp_query_host(std::string_view server, std::chrono::milliseconds timeout);

// The servers to ask for one value of VYN_NTP_SERVER: "off" asks none, any
// other value is the one server, no value (or one that is not UTF-8) gives
// the default servers.
std::vector<std::string> ntp_servers_from(const std::optional<std::string>& env_value,
                                          std::span<const std::string> defaults);
// The default time servers: a setting that ships empty, so that nothing asks
// a server off this machine unless a user names one. Without servers the
// clock runs uncorrected, as with unreachable servers.
std::span<const std::string> ntp_default_servers();

// What a clock reads; each is replaceable so that tests control time and
// servers. Empty members take the defaults: the steady and system clocks,
// VYN_NTP_SERVER (read afresh at every query) over the default servers, and
// standard error for the lines.
struct CeremonyClockSources {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::chrono::system_clock::time_point()> system;
    std::function<std::vector<std::string>()> servers;
    proto::Sink* log = nullptr;  // not owned; must outlive the clock
};

class CeremonyClock {
  public:
    explicit CeremonyClock(CeremonyClockSources sources = {});
    ~CeremonyClock();  // finishes the queued async readings, then joins the worker
    CeremonyClock(const CeremonyClock&) = delete;
    CeremonyClock& operator=(const CeremonyClock&) = delete;

    // Corrected Unix seconds, saturating at 0 and at the largest value.
    std::uint64_t now();
    // Queries when a refresh is due; the current offset.
    std::int64_t update();
    NtpClockReading state();
    // The next reading queries again; offset and flag are kept.
    void reset();
    // Off: every query finds no answer.
    void set_enabled(bool on);
    // The system clock in whole seconds since the epoch; 0 before it.
    std::uint64_t system_unix_secs() const;

    // The same readings on the clock's worker thread; `done` runs there.
    void now_async(std::move_only_function<void(std::uint64_t)> done);
    void state_async(std::move_only_function<void(NtpClockReading)> done);

  private:
    std::optional<std::int64_t> query_offset();
    void log_line(std::string_view text);
    void post(std::move_only_function<void()> job);

    CeremonyClockSources sources_;
    std::atomic<bool> enabled_{true};

    std::mutex mutex_;  // NtpClockState; held through a query
    std::optional<std::chrono::steady_clock::time_point> last_mono_;
    std::optional<std::chrono::system_clock::time_point> last_sys_;
    std::int64_t offset_ = 0;
    bool uncorrected_ = false;

    struct Worker;
    std::unique_ptr<Worker> worker_;
};

// The process's clock (never destroyed: any thread may read it until exit),
// and its readings under the names the rest of the system uses.
CeremonyClock& ceremony_clock();
std::uint64_t ceremony_clock_now();
std::int64_t ntp_clock_update();
NtpClockReading ntp_clock_state();
void ntp_reset();
void ntp_set_enabled(bool on);
std::uint64_t system_unix_secs();

}  // namespace vyn::net
