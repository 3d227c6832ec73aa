// `vyn api seed`: a harness start-up hook leaves the session id of the
// harness process (its pid) in the daemon, for the `api listen` child that
// the harness starts next to take.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vyn/daemon/seed_socket.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// What the verb reaches beyond its arguments; tests give their own.
struct SeedDeps {
    std::function<std::expected<void, std::string>()> daemon_ready;
    std::function<std::expected<void, wire::IoError>(const daemon::Seed&)> put;
};

// Unix seconds as decimal text, "0" before 1970.
std::string unix_seconds_text();

// The seed as the verb would hand it over now.
daemon::Seed seed_new(std::uint32_t pid, std::string session_id);

// The exit code: 0 with "SEEDED:{pid}", else 1 with one refusal line.
int run_seed(std::uint32_t pid, const std::string& session_id, const SeedDeps& deps,
             proto::Sink* err = nullptr);

// The daemon's own: the seed socket of this home, each call bounded.
SeedDeps seed_deps_default();

}  // namespace vyn::cli::api
