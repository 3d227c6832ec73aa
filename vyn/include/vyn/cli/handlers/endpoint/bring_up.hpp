// Bringing an endpoint's hosted harness session up: the one routine that
// `vyn endpoint start`, `resume`, `vyn go` and the picker call once they have
// chosen the adapter and, for a resume, the session; and the small choices
// around it (adapter, working directory, session to resume, the wait for a new
// session). Every line it prints goes to standard error.
//
//     int code = endpoint_run_session({.adapter = "testh", .id = "ep1", .detach = true});
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyn::proto {
class Sink;
}
namespace vyn::runtime::manifest {
struct Manifest;
}

namespace vyn::cli {

// The wait for a new session before attaching: 166 checks, 150 ms apart.
inline constexpr std::chrono::milliseconds attach_wait_interval{150};
inline constexpr std::chrono::milliseconds attach_wait_budget{25'000};
inline constexpr int attach_wait_checks = static_cast<int>(attach_wait_budget / attach_wait_interval);
// How far back in sessions.log a resume looks for a harness-reported session.
inline constexpr std::size_t resume_candidate_limit = 64;
// How long a detached start watches its program before it reports it started:
// a program that binds its endpoint sooner ends the watch at once.
inline constexpr std::chrono::milliseconds start_outcome_bound{2'000};
// How long from the spawn a detached start looks at the session's translation
// program: one that fails within it (a missing library, a bad configuration
// read at its start) is named by the start itself. A healthy program gives no
// sign, so a start with one takes this long; a later failure is named by the
// listing and by each send that queues behind it.
inline constexpr std::chrono::milliseconds translation_watch_bound{500};

// True when the endpoint's directory exists; an id that breaks the endpoint-id
// rule names no directory.
bool endpoint_exists(std::string_view id);

// The option given on the command line, else the one recorded for the
// endpoint, else the only candidate; otherwise the whole candidate list.
std::expected<std::string, std::vector<std::string>> choose_adapter(const std::optional<std::string>& given,
                                                                    const std::optional<std::string>& recorded,
                                                                    std::span<const std::string> candidates);

// What the bring-up does about a session that may already run.
enum class RunSessionMode {
    Spawn = 0,       // nothing live: spawn one
    Attach = 1,      // live, resuming, attach allowed: attach to it
    ReportLive = 2,  // live, resuming, detached: say so
    Conflict = 3,    // live and a fresh session asked for: refuse
};
RunSessionMode run_session_mode(bool live, bool no_attach, bool fresh);

// The requested id when it is harness-reported (not 16 lower-case hex digits);
// else the first harness-reported candidate (newest first); else none.
std::optional<std::string> resume_session_pick(std::string_view requested, std::span<const std::string> candidates);
// The session ids of the last 64 sessions.log entries, in log order; none for
// an unreadable log or an id that names no directory.
std::vector<std::string> resume_candidates(std::string_view id);

// The working directory of a bring-up: the explicit one; when resuming a
// harness-reported session, the cwd recorded in info.json; else the current
// directory as text; else none.
std::optional<std::string> session_cwd(const std::optional<std::string>& given, bool resuming, std::string_view id);
// The same without the record (endpoint creation).
std::optional<std::string> create_cwd(const std::optional<std::string>& given);
// The decimal pid, or "-".
std::string bring_up_pid_text(std::optional<std::uint32_t> pid);

// Up to `checks` probes, `sleep(interval)` between two of them (never after the
// last); true at the first probe that answers yes.
bool wait_attachable_with(int checks, std::chrono::milliseconds interval, const std::function<bool()>& probe,
                          const std::function<void(std::chrono::milliseconds)>& sleep);
// Connects to the broker (false at once when that fails) and waits for it to
// list a session of the endpoint.
bool wait_for_broker_session(std::string_view id);

struct BringUpRequest {
    std::string adapter{};  // "<adapter>[:profile]", echoed verbatim
    std::string id{};
    std::optional<std::string> resume_session{};  // none: a fresh session
    std::optional<std::string> cwd{};
    bool detach = true;
    bool view = false;
    std::optional<std::string> home_subnet{};
};

struct SpawnedSession {
    std::optional<std::uint32_t> pid;
};
struct SpawnConflicted {};
struct SpawnFailed {
    std::string text;
};
using SpawnOutcome = std::variant<SpawnedSession, SpawnConflicted, SpawnFailed>;

struct SpawnCall {
    std::string_view id;
    std::string_view adapter;
    std::string_view session_id;
    const runtime::manifest::Manifest& manifest;
    std::optional<std::string> cwd;
    std::optional<std::string> install_dir;
    bool resuming = false;
};

// What the bring-up reaches outside itself; empty members take the real ones
// (the daemon's auto-start, the broker, the harness host, the rc client).
struct BringUpHost {
    std::function<std::expected<void, std::string>()> ensure_daemon;  // the reason when none runs
    std::function<bool(std::string_view id)> session_live;             // false when no broker answers
    std::function<SpawnOutcome(const SpawnCall&)> spawn;
    std::function<bool(std::string_view id)> wait_listed;
    std::function<std::expected<void, std::string>(std::string_view id, bool view)> attach;
    std::function<std::string()> mint_session_id;
    // After a detached spawn of session `session_id`: why its program ended
    // at its start, or none once it bound its endpoint or the watch is over.
    // Unset with `spawn` set (a stand-in spawn has no program): no watch.
    std::function<std::optional<std::string>(std::string_view id, std::string_view session_id)> start_outcome;
    proto::Sink* err = nullptr;  // none: standard error
};

// The watch of a real start: the endpoint's record, followed without polling,
// until the program binds it (status "online" with this session's id) or the
// broker records that it ended (`host_error`), for at most `bound`. With
// `translation_until`, a session that bound is watched on until then, or
// until its translation program's fault or the session's end is recorded.
std::optional<std::string> watch_start_outcome(
    std::string_view id, std::string_view session_id, std::chrono::milliseconds bound,
    std::optional<std::chrono::steady_clock::time_point> translation_until = std::nullopt);

// Brings the session up; returns the command's exit code.
int endpoint_run_session(const BringUpRequest& request, const BringUpHost& host = {});

// Creation's confirmation: when handled, the caller returns `exit_code`; when
// not, it goes on as for an endpoint that existed (a readable record, or a
// skeleton record just written).
struct CreateConfirm {
    bool handled = false;
    int exit_code = 0;
};
CreateConfirm endpoint_create_confirm(std::string_view id, std::string_view adapter,
                                      const std::optional<std::string>& subnet, const std::optional<std::string>& cwd,
                                      proto::Sink* err = nullptr);

// The names of the active harness adapters of this node, sorted.
std::vector<std::string> harness_adapter_names();

// The adapter and working directory an endpoint last ran with: each from the
// last sessions.log entry, else from info.json, else none.
struct PriorLaunch {
    std::optional<std::string> adapter;
    std::optional<std::string> cwd;
};
PriorLaunch endpoint_prior_launch(std::string_view id);

// The line a start is refused with when the folder it would run in is no
// directory (the folder it remembers was removed since, or --cwd names none),
// naming the folder and the way out; none when it is a directory.
std::optional<std::string> missing_folder_line(std::string_view id, const std::optional<std::string>& cwd);

}  // namespace vyn::cli
