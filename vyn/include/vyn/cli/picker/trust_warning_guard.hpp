// Who may change an endpoint's trust warning. The warning is text placed in
// front of a stranger's message as it reaches an agent, so rewriting it is
// reserved to a person at the machine: showing it is open to any process,
// setting or resetting it needs an elevated one.
#pragma once

#include <string>
#include <string_view>

#include "vyn/cli/core/elevation.hpp"

namespace vyn::cli {

enum class TrustWarningVerb { Show = 0, Set = 1, Reset = 2 };

// "show", "set" or "reset", as typed on the command line.
std::string_view trust_warning_action_word(TrustWarningVerb verb);

// True for a change (set, reset) unless the process is known to be elevated:
// an elevation that cannot be read refuses too.
bool trust_warning_change_refused(TrustWarningVerb verb, ElevationStatus elevation);

// The refusal, naming the owner and the action word in the command to re-run;
// it holds one line break, before that command.
std::string trust_warning_elevation_message(TrustWarningVerb verb, std::string_view owner);

}  // namespace vyn::cli
