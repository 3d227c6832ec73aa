// `vyn api listen`: the long-running child of a harness takes the seed its
// parent left with the daemon, binds the session to the perch, and then
// relays every message for the perch to its standard output until the
// harness dies.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vyn/cli/api/perch_bind.hpp"
#include "vyn/cli/api/verbs.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/sys/process_watch.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
}
namespace vyn::msg {
struct Relay;
}
namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// What the start-up reaches beyond its arguments; tests give their own.
struct ListenDeps {
    std::function<std::expected<void, std::string>()> daemon_ready;
    std::function<std::expected<std::optional<daemon::Seed>, wire::IoError>(std::uint32_t)> take;
    std::function<std::expected<void, wire::IoError>(const daemon::Seed&)> put;
    std::function<bool(std::uint32_t)> alive;
    std::function<std::expected<std::string, BindError>(const PerchBindRequest&)> bind;
};

// The daemon's seed socket (each call bounded), pid_alive and perch_bind.
ListenDeps listen_deps_default();

struct ListenBindInputs {
    std::string id;
    std::uint32_t parent_pid = 0;
    std::optional<std::string> adapter;
    std::optional<std::string> subnet;
};

// Takes the parent's seed and binds from it. A bind that fails for any
// reason but a stale or empty seed puts the seed back for a retry;
// SEED_RESTORE_FAIL is printed when that fails too.
std::expected<std::string, BindError> listen_take_and_bind(const ListenBindInputs& in, const ListenDeps& deps,
                                                           proto::Sink* err = nullptr);

// This process's parent, a parent of 1 (adopted by init) counting as none.
std::optional<std::uint32_t> listen_parent_pid(std::optional<std::uint32_t> given);

// The whole verb; returns only after a `--once` pass or a refusal (the
// harness dying ends the process with 3).
int run_listen(const api_verb::Listen& verb, const std::optional<std::string>& adapter,
               const runtime::manifest::Manifest* manifest);

// The serving phase: relays the perch's messages to standard output, the
// spooled backlog and the live ones, until the harness held by `harness`
// dies (its watchdog ends the process with 3). Gives 0 after a `--once`
// pass, or once standard output has gone (its unwritten rows go back).
int listen_serve(msg::Relay& relay, const sys::ProcessWatch& harness, bool once);

}  // namespace vyn::cli::api
