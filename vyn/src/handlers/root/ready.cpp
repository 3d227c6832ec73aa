// `vyn ready`: register the perch and listen, through the messaging service.
#include "vyn/msg/ready.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

int command::handle_ready(const Ready& ready, const Invocation&) {
    msg::ReadyOptions options;
    options.id = ready.id;
    options.once = ready.once;
    options.subnet = ready.subnet;
    options.status_line = [](std::string_view line) { print_outcome_line(line); };
    return msg::run_ready(options);
}

}  // namespace vyn::cli
