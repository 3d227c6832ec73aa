// The harness host: brings up one hosted harness session for one endpoint. It
// prepares the session's argument vector, the variables the adapter injects
// and the adapter's idle-translation command from the manifest, then asks the
// broker to spawn the session in a pseudo-terminal. From then on the broker
// holds the session; the host keeps no state and closes its connection when it
// returns, so calls for different endpoints may run at once on different
// threads.
//
// The session command is cut into words before its placeholders are filled and
// goes to the broker as an argument vector: no value leaves its word, and no
// shell ever sees the line.
//
//     auto spawned = harness_enter({socket, "ep1", "tool:fast", mint_provisional_session_id(),
//                                   manifest, cwd, false, install_dir, std::nullopt});
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/wire/spawn_records.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
}

namespace vyn::hubs {

// The terminal a hosted harness session starts with.
inline constexpr std::uint16_t harness_session_rows = 24;
inline constexpr std::uint16_t harness_session_cols = 80;
// How long a spawn waits for the broker's answer before it counts as failed. A
// "spawn" is idempotent in the broker, so a caller's retry finds the session
// that a late answer would have named.
inline constexpr std::chrono::milliseconds harness_spawn_reply_wait{60'000};

// A provisional session id: 16 lower-case hex digits from 8 fresh random bytes.
// A fresh session carries it until its harness reports an id of its own.
std::string mint_provisional_session_id();
// Exactly 16 bytes, each a digit or a lower-case "a" to "f". Callers that
// resume never feed such an id to a resume template.
bool is_short_hex_id(std::string_view text);

struct PreparedSession {
    std::vector<std::string> argv;  // never empty; the first word names the program
    std::optional<std::vector<std::string>> translation_binary;
    std::map<std::string, std::string> env;  // the injected variables, by name
};

// Prepares the session role's command line (resume intent takes
// `[session.resume]` when declared, else `[session.self]`), the injected
// variables and the translation command. The adapter text is used as handed
// in, profile included ("tool:fast"), for `{adapter_name}` and the kind text.
std::expected<PreparedSession, std::string> harness_prepare(
    std::string_view endpoint, std::string_view adapter, std::string_view session_id,
    const runtime::manifest::Manifest& manifest, bool resume,
    const std::optional<std::filesystem::path>& install_dir, std::optional<std::string_view> node);

struct HarnessRequest {
    std::string broker_socket;
    std::string endpoint;
    std::string adapter;
    std::string session_id;
    const runtime::manifest::Manifest& manifest;
    std::optional<std::filesystem::path> cwd;
    bool resume = false;
    std::optional<std::filesystem::path> install_dir;
    std::optional<std::string> node;
    // The bound on the wait for the broker's answer to the spawn.
    std::chrono::milliseconds reply_wait = harness_spawn_reply_wait;
};

// The first word of the prepared command, resolved against the install
// directory when one is given; as written otherwise (the broker then searches
// the session's PATH).
std::string harness_program_path(const HarnessRequest& request, const PreparedSession& prepared);
// The spawn request of a prepared session: the program resolved against the
// install directory when one is given, rows 24 and columns 80.
wire::SpawnReq harness_spawn_request(const HarnessRequest& request, const PreparedSession& prepared);

// The traced entry: each phase it reaches is one ER_LAUNCH_PHASE line on
// standard error ("enter", "prepared", "connecting", "connected", "requested",
// "spawned"; on failure exactly one of "prepare_failed", "connect_failed",
// "spawn_failed" last). Returns the broker's Spawned or one error text:
// a preparation failure's own text, "broker connect: <error>" or
// "broker spawn: <error>". Nothing reaches the broker when preparation fails.
std::expected<wire::Spawned, std::string> harness_enter(const HarnessRequest& request);

// The untraced twin for a start without resume intent: asks with
// "spawn-fresh", so an endpoint the broker already hosts answers SpawnConflict
// and nothing is started. `request.resume` is not read.
std::expected<std::variant<wire::Spawned, wire::SpawnConflict>, std::string> harness_spawn_fresh(
    const HarnessRequest& request);

// One launch phase on standard error: "ER_LAUNCH_PHASE:<endpoint> phase=<phase>
// t_ms=<whole ms since start>", then a blank and the detail when there is one.
void launch_phase_line(std::string_view endpoint, std::chrono::steady_clock::time_point start,
                       std::string_view phase, std::string_view detail);

}  // namespace vyn::hubs
