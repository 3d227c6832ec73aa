// The remote-control client's entry as other commands reach it: attach to an
// endpoint's session with an intent, the daemon already known to run. This
// build carries no remote-control client, so the entry only says so.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/wire/op_words.hpp"

namespace vyn::cli {

inline constexpr std::string_view rc_not_built_text = "the remote-control client is not part of this build";

// The mode of `--view` and `--take`: viewer wins over take, else control.
// The intent's order is the mode's number: viewer 0, control 1, take 2.
wire::AttachIntent rc_mode_from_flags(bool view, bool take);

// Attaches to `target` and runs the session until it is left; the error text
// of a failure. Until the client is built, always that text.
std::expected<void, std::string> rc_command_prechecked(std::string_view target, wire::AttachIntent intent);

// The same with the daemon and endpoint checks first, and the engine room's
// bring-up code when one was given or asked for.
std::expected<void, std::string> rc_command(std::string_view target, wire::AttachIntent intent,
                                            const std::optional<std::string>& code);

// Asks the person at the console for the engine room's bring-up code: the
// code, none when they cancelled, or the error text.
std::expected<std::optional<std::string>, std::string> rc_prompt_bringup_code(std::string_view target);

}  // namespace vyn::cli
