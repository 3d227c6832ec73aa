#pragma once
// The few facts of an endpoint's "info.json" that liveness questions need (its
// status, recorded pid and whether the broker controls it), and the liveness
// tests built on them. Used by the agents registry's prune and by the test
// that decides whether delivery goes through the broker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::store {

struct InfoFacts {
    std::optional<std::string> status;  // "online", "unbound", ... when textual
    std::optional<std::uint32_t> pid;
    std::optional<bool> controllable;
};

// Reads "info.json" in an endpoint directory, up to five attempts back to back
// (a writer may be replacing it); none when every attempt fails to read or parse.
std::optional<InfoFacts> info_facts_read(const std::filesystem::path& endpoint_dir);

// Live when the record's status is "online" or "unbound"; with no record or no
// textual status, live when the given process exists (pid 0 never does). The
// record is looked for in the endpoint's directory under the root (a nested id
// inside its own parent's); an id that breaks the endpoint-id rule has no
// directory, since ids read from a database are not trusted as path segments.
bool endpoint_is_live(std::string_view id, std::uint32_t pid, const std::filesystem::path& endpoint_root);

// "online" in the record, or else its recorded pid is a running process.
bool endpoint_is_online(const std::filesystem::path& endpoint_dir);

// The endpoint's readiness marker "ready" exists and it is online.
bool perch_is_live_in(const std::filesystem::path& endpoint_root, std::string_view id);

}  // namespace vyn::store
