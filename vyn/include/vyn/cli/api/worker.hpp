// The worker verbs: an agent's sub-agents get perches of their own, nested
// under the parent's, so messages reach them and the parent's session finds
// them. Each body runs after its caller proof and gives the exit code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::cli::api {

// Mints "<parent>-w<n>", writes its record and `ready`; the worker id alone
// on standard output, WORKER_STARTED on standard error. 1 with INVALID_ID or
// WORKER_START_FAIL. The worker's session is the parent's recorded one, else
// the caller's.
int api_worker_start(std::string_view parent, const std::optional<std::string>& agent_id,
                     const std::optional<std::string>& agent_type,
                     const std::optional<std::string>& caller_session);

// Withdraws the worker's `ready`; its record and spool stay. Always 0.
int api_worker_stop(std::string_view id);

// Prints the worker's waiting messages of the window "default", oldest first
// (taker leg hook-poll); always 0. A write to standard output that fails ends
// it, and the messages not yet written whole go back to the spool.
int api_worker_poll(std::string_view id);

// The directories under the parent's `nested` that hold a readable record and
// a `ready` marker, in listing order; links are not followed.
std::vector<std::filesystem::path> ready_nested_endpoints(std::string_view parent);
std::vector<std::filesystem::path> ready_nested_endpoints_in(const std::filesystem::path& parent_dir);

}  // namespace vyn::cli::api
