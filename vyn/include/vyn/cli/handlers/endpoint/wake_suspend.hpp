// Moving an endpoint between its rest states: `vyn endpoint suspend|wake`, and
// the suspend that `vyn endpoint shutdown` runs under its own label.
#pragma once

#include <string_view>

namespace vyn::net::rest {
enum class RestEvent;
}

namespace vyn::cli {

// `label` starts every outcome line ("SUSPENDED", "WOKE", "SHUTDOWN");
// `routing` says whether an endpoint hosted elsewhere may be reached. Lines go
// to standard error; the exit code is returned.
int endpoint_wake_suspend_command(std::string_view target, net::rest::RestEvent event, std::string_view label, bool routing);

}  // namespace vyn::cli
