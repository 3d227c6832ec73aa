// The bind of a session or a shell is the trigger of the adapter services that
// declare `start = "bind"`: the bind verbs tell the daemon's service host,
// which starts them (and ensures the `boot` ones) before the verb returns.
#pragma once

#include <string_view>

namespace vyn::cli::api {

// Asks the running daemon, if any, to run the bind pass for the adapter of
// `option` ("name" or "name:profile"). Never starts a daemon and never fails
// the bind: a daemon that cannot be asked logs nothing here, and what the pass
// did is in the daemon's log.
void service_bind_fire(std::string_view option);

}  // namespace vyn::cli::api
