// `vyn endpoint stop <ID>`: the ready marker goes, the hosted session is torn
// down within the bound, and only when nothing of it still runs is the
// endpoint stamped down (registry address removed, record offline and
// suspended, the peer pump told to advertise). The spool stays. The forced
// purge runs the same routine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "vyn/cli/handlers/endpoint/teardown.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

struct StopStopped {
    std::optional<std::uint32_t> stale_root_pid;  // the teardown found a stale broker row
    bool ready_removed = false;
    bool address_unregistered = false;
    // Why the record could not be stamped down, when it could not: the session
    // ended, yet the record still reads as it did.
    std::optional<std::string> record_error;
    bool operator==(const StopStopped&) const = default;
};
struct StopSurvived {
    std::optional<std::uint32_t> root_pid;
    bool operator==(const StopSurvived&) const = default;
};
struct StopNoSuchEndpoint {
    bool operator==(const StopNoSuchEndpoint&) const = default;
};
using StopReport = std::variant<StopStopped, StopSurvived, StopNoSuchEndpoint>;

// The id must already obey the endpoint-id rule. `bound` is the teardown's.
StopReport stop_endpoint(std::string_view id, std::chrono::milliseconds bound = teardown_bound);

// The whole command on the given sink: the id check, the routine, the lines.
int endpoint_stop_run(std::string_view id, std::chrono::milliseconds bound, proto::Sink& err);
int endpoint_stop_command(std::string_view id);

}  // namespace vyn::cli
