// The target of `vyn rc` as the person gave it: an endpoint id, or a qualified
// address naming its subnet or node.
#pragma once

#include <string>
#include <string_view>

namespace vyn::cli::rc {

// The address's endpoint when the text parses as one, else the whole text.
std::string rc_endpoint_part(std::string_view target);
// True when the target names neither a subnet nor a node.
bool rc_target_is_bare(std::string_view target);

}  // namespace vyn::cli::rc
