#pragma once
// A test barrier that freezes the daemon at two moments so that an outside test
// harness can look at the state on disk: just before a newly spawned session is
// published (its row inserted), and around the first live-host reconcile pass.
// Off unless VYN_TEST_ER309_DIR names a barrier directory directly under an
// explicit, non-resident VYN_HOME. Each moment fires at most once per process;
// every problem is reported (gate-error.json and a line) and the daemon goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/session/wait_clock.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/info.hpp"

namespace vyn::broker {

using GateClock = WaitClock;
const GateClock& system_gate_clock();

// Each set once for good, the first time its gate gets past the environment test.
struct GateFlags {
    std::atomic<bool> publication{false};
    std::atomic<bool> reconcile{false};
};
GateFlags& process_gate_flags();

struct GateDeps {
    GateFlags* flags = &process_gate_flags();
    const GateClock* clock = &system_gate_clock();
    LineSink sink;  // empty: standard error
};

inline constexpr std::chrono::seconds gate_release_limit{30};

// Holds the spawning thread until the harness releases the publication, at most 30 s.
void publication_gate(std::string_view endpoint, std::uint64_t session_id, std::optional<std::uint32_t> pid,
                      std::optional<std::uint64_t> process_started_at, const GateDeps& deps = {});

struct ReconcileGateContext {
    std::filesystem::path dir;
    std::optional<store::InfoJson> before;  // the engine room's record at release
};
std::optional<ReconcileGateContext> reconcile_gate(const GateDeps& deps = {});
void reconcile_record(const ReconcileGateContext& context,
                      const std::optional<std::set<std::string>>& live_endpoints,
                      const std::optional<std::vector<std::string>>& offlined,
                      const std::optional<std::string>& query_error, const GateDeps& deps = {});

std::optional<std::filesystem::path> gate_dir(std::string_view stage, const GateDeps& deps = {});
std::expected<std::filesystem::path, std::string> resolve_gate_paths(std::string_view barrier);
bool gate_write_json(const std::filesystem::path& dir, std::string_view name, const proto::Json& value,
                     const GateDeps& deps = {});
bool gate_wait_release(const std::filesystem::path& dir, std::string_view marker, const GateDeps& deps = {});
void gate_error(const std::optional<std::filesystem::path>& dir, std::string_view stage,
                std::string_view message, const GateDeps& deps = {});

}  // namespace vyn::broker
