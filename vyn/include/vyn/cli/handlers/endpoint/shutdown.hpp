// `vyn endpoint shutdown [<id>]`: an endpoint's own verb for ending its hosted
// session on this node. The endpoint is suspended, its hosted session torn
// down within the bound, and then stamped down, unless the session survived.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/handlers/endpoint/teardown.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

struct ShutdownSteps {
    // The suspend verb under the "SHUTDOWN" label, routing off; its exit code.
    std::function<int(std::string_view id)> suspend;
    std::function<KillOutcome(std::string_view id)> teardown;
    // The calling session's endpoint when no id is given.
    std::function<std::optional<std::string>()> own_endpoint;
};
ShutdownSteps shutdown_steps_default();

int endpoint_shutdown_run(const std::optional<std::string>& id, const ShutdownSteps& steps, proto::Sink& err);
int endpoint_shutdown_command(const std::optional<std::string>& id);

}  // namespace vyn::cli
