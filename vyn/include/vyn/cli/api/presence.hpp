// Two small hook verbs: `presence` records which endpoint of this node was
// active last, and `driven-by` prints the node driving an endpoint.
#pragma once

#include <filesystem>
#include <string_view>

namespace vyn::cli::api {

// The home's presence.json.
std::filesystem::path presence_json_path(const std::filesystem::path& home);

// {"last_active_endpoint":id,"ts":"secs"}, compact, replacing the file;
// PRESENCE on standard error, or PRESENCE_FAIL and 1.
int presence_command(std::string_view id);

// "DRIVEN_BY:{id}:{node}" on standard output ("-" when none is recorded),
// or NO_ENDPOINT and 1 when the record went after the proof.
int driven_by_command(std::string_view id);

}  // namespace vyn::cli::api
