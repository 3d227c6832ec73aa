// What a purge of one endpoint came to: its result and the notes it made on
// the way. The purge routine (`vyn endpoint purge`) makes it; the picker,
// which runs the routine from its purge key, words it on its status line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyn::cli {

enum class PurgeResult {
    Purged,
    OwnEndpoint,
    Online,
    StopFailed,
    Aborted,
    TreeRemoveFailed,
    Reset,
    ElevationRequired,
};

struct PurgeOutcome {
    PurgeResult result = PurgeResult::Purged;
    std::vector<std::string> notes;
    std::optional<std::uint32_t> root_pid;  // StopFailed: the survivor's root pid when known
    std::string error;                      // TreeRemoveFailed: the I/O error text
    bool operator==(const PurgeOutcome&) const = default;
};

}  // namespace vyn::cli
