// The handler of `vyn msg`: runs the chosen subcommand and returns its exit code.
#pragma once

#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

// `vyn msg show <ID>`: the message in text form, or its JSON view with `json`.
int run_msg_command(const command::Msg& msg, bool json);

}  // namespace vyn::cli
