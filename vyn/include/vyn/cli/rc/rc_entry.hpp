// The remote-control client's entry as other commands reach it: attach to an
// endpoint's session with an intent, the daemon already known to run. This
// build carries no remote-control client, so the entry only says so.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vyn/wire/op_words.hpp"

namespace vyn::cli {

inline constexpr std::string_view rc_not_built_text = "the remote-control client is not part of this build";

// The intent of `--view` and `--take`: viewer wins over take, else control.
wire::AttachIntent rc_intent_from_flags(bool view, bool take);

// Attaches to `target` and runs the session until it is left; the error text
// of a failure. Until the client is built, always that text.
std::expected<void, std::string> rc_command_prechecked(std::string_view target, wire::AttachIntent intent);

}  // namespace vyn::cli
