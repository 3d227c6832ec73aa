// The target of `vyn rc` as the person gave it: an endpoint id, or a qualified
// address naming its subnet or node.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli::rc {

// The address's endpoint when the text parses as one, else the whole text.
std::string rc_endpoint_part(std::string_view target);
// True when the target names neither a subnet nor a node.
bool rc_target_is_bare(std::string_view target);

// Why an attach to `target` is refused from a process whose session is
// `own_endpoint` (its VYN_ENDPOINT_ID): the session itself, unless the target
// names a node, for the terminal would show the session its own screen; none
// when it may go ahead.
std::optional<std::string> rc_self_attach_refusal(std::string_view target,
                                                  const std::optional<std::string>& own_endpoint);
// The same for this process, from its environment.
std::optional<std::string> rc_self_attach_refusal(std::string_view target);

// A text for one observation-log line: a line feed or carriage return in it
// (a target given on the command line can hold one) is written as "\n" or "\r".
std::string rc_log_text(std::string_view text);

}  // namespace vyn::cli::rc
