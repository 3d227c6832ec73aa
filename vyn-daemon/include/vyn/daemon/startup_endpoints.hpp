#pragma once
// The startup endpoints: the saved defaults of daemon.json that bring an
// endpoint up at every daemon start. The daemon replays the list on a thread
// of its own, one entry after another; an entry that fails is reported and
// skipped and never holds up the daemon or the entries after it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/daemon/daemon_config.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
}

namespace vyn::daemon {

inline constexpr int startup_attempts = 3;
inline constexpr std::chrono::milliseconds startup_retry_pause{750};

// An adapter option resolved through the adapter registry.
struct StartupAdapter {
    std::string kind;  // the merged manifest's adapter kind: "harness", "shell", ...
    std::filesystem::path source_dir;
    std::shared_ptr<const runtime::manifest::Manifest>
        manifest;  // the profiled manifest, for the harness entry
};

// One attempt to bring an entry up through the broker.
struct HarnessEntry {
    std::string broker_socket;
    std::string id;
    std::string adapter;  // the option as saved
    std::string session_id;
    StartupAdapter resolved;
    std::optional<std::string> cwd;
    bool resume = false;
};

// What the replay reaches outside itself: the adapter registry, the harness
// host and the clock. The daemon passes the real ones; tests pass their own.
struct StartupEndpointsHost {
    std::function<std::expected<StartupAdapter, std::string>(std::string_view option)> resolve_adapter;
    // The spawned process id when one is known, or the failure's text.
    std::function<std::expected<std::optional<std::uint32_t>, std::string>(const HarnessEntry&)>
        harness_enter;
    std::function<std::string()> mint_session_id;  // empty: a provisional session id
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
    std::function<void(std::string_view line)> emit;       // empty: standard error
};

// The host of this build: options load through the adapter registry of the
// home, and sessions come up through the harness host, from the adapter
// record's source directory as install directory.
StartupEndpointsHost startup_endpoints_host_default(const std::filesystem::path& home);

void startup_endpoints_replay(std::string_view broker_socket, const std::vector<StartupEndpoint>& entries,
                              const StartupEndpointsHost& host);
// Loads daemon.json afresh and replays its list.
void startup_endpoints_run(std::string_view broker_socket, const std::filesystem::path& home,
                           const StartupEndpointsHost& host);

}  // namespace vyn::daemon
