// The files of one adapter service's directory (`services/<option key>` in the
// home) and the orphan sweep that runs before a supervision starts:
//
//     service.pid      the running child: its pid, its image path and its start
//                      stamp, one per line (the stamp tells the child from a
//                      later process given the same id; older files have two lines)
//     startup.capture  the child's standard output and standard error
//     stop-requested   present while a quiesce asks the service to exit
//     status-advisory  the service's own one-line status, read, never written here
//
// Writing, emptying and removing never fail their caller; what cannot be read
// reads as absent. The sweep's lines go to the log sink it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/sys/process.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::hubs::servicehost {

inline constexpr std::string_view pid_file_name = "service.pid";
inline constexpr std::string_view capture_file_name = "startup.capture";
inline constexpr std::string_view stop_marker_name = "stop-requested";
inline constexpr std::string_view advisory_file_name = "status-advisory";
// The end of the capture a start-up fault shows, and the head of the advisory read.
inline constexpr std::size_t capture_tail_bytes = 4096;
inline constexpr std::size_t advisory_bytes = 240;

struct PidRecord {
    sys::Pid pid = 0;
    std::optional<std::string> image_path;
    std::optional<std::uint64_t> start_stamp;
    bool operator==(const PidRecord&) const = default;
};

void pid_record_write(const std::filesystem::path& dir, sys::Pid pid, std::string_view image_path,
                      std::optional<std::uint64_t> start_stamp);
// None for a missing or unreadable file, or a first line that is not a pid.
std::optional<PidRecord> pid_record_read(const std::filesystem::path& dir);
void pid_record_remove(const std::filesystem::path& dir);

// Empties the capture file, creating it (0600) when missing.
void capture_truncate(const std::filesystem::path& capture);
// The last `capture_tail_bytes` of the capture as text, trimmed; none when
// the file cannot be read or holds only white space.
std::optional<std::string> capture_tail(const std::filesystem::path& capture);
// The first line of the first `advisory_bytes` of `status-advisory`, trimmed;
// none when missing, unreadable or blank.
std::optional<std::string> advisory_read(const std::filesystem::path& dir);

// What the sweep and the waits ask of the machine's processes; tests stand in
// for it to play a process that survives its kill.
struct ServiceProcs {
    std::function<bool(sys::Pid)> is_gone;
    // The program file the process runs, without the kernel's " (deleted)" mark.
    std::function<std::optional<std::string>(sys::Pid)> image_path;
    std::function<std::optional<std::uint64_t>(sys::Pid)> start_stamp;
    std::function<void(sys::Pid)> terminate;
    // How long a kill is given to show before it counts as failed.
    std::uint32_t kill_confirm_ms = 2000;
};
const ServiceProcs& service_procs_system();

// Until the process is gone (true) or `limit_ms` has passed (false), looking
// every 25 ms. With a stamp, a process that now runs under another stamp is
// gone too: the id was given to someone else.
bool wait_pid_gone(const ServiceProcs& procs, sys::Pid pid, std::uint32_t limit_ms,
                   std::optional<std::uint64_t> stamp = std::nullopt);
// True at once when the directory holds no record.
bool wait_recorded_pid_gone(const ServiceProcs& procs, const std::filesystem::path& dir,
                            std::uint32_t limit_ms);

struct SweepOutcome {
    enum class Kind {
        NoRecord,
        AlreadyDead,
        Killed,
        KillFailed,
        NotOurs,
        Unverifiable
    } kind = Kind::NoRecord;
    sys::Pid pid = 0;  // KillFailed, NotOurs and Unverifiable
    // "NoRecord", ..., "KillFailed(812)".
    std::string text() const;
    bool operator==(const SweepOutcome&) const = default;
};
// After these a start may go ahead: NoRecord, AlreadyDead, Killed, NotOurs.
bool sweep_cleared(const SweepOutcome& outcome);

// Paths name one file on this system only when they are the same bytes.
bool image_paths_match(std::string_view a, std::string_view b);

// Before a supervision starts: a process that `service.pid` names and that is
// still ours is killed and its end awaited, so no second instance starts on
// top of it. Ours means the recorded start stamp (a record without one: the
// recorded image path); a reissued pid is left alone.
SweepOutcome orphan_sweep(const std::filesystem::path& dir, std::string_view option, proto::Sink& log,
                          const ServiceProcs& procs = service_procs_system());

}  // namespace vyn::hubs::servicehost
