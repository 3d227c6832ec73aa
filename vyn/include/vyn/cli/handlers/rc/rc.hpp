// `vyn rc <id>`: the command-line entry of the remote-control client. It
// settles the engine room's bring-up code (given, or asked for) and hands the
// rest to the client, reporting a failure as one RC_FAIL line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyn/wire/op_words.hpp"

namespace vyn::cli {

// Returns the exit code: 0 attached and left, or cancelled at the code
// prompt; 1 on any failure.
int rc_cli_entry(std::string_view id, wire::AttachIntent intent, const std::optional<std::string>& code);

}  // namespace vyn::cli
