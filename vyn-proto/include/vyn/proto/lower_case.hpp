#pragma once
// The program's one full lower-casing of text: what "compared without regard to
// case" means wherever a Part asks for the full Unicode mapping (keyword hints,
// monic triggers, working-directory keys, lock names).

#include <string>
#include <string_view>

namespace vyn::proto {

// The full Unicode lower-case mapping of a UTF-8 text, context included: a
// final capital sigma becomes ς, İ becomes "i̇" (two characters). Bytes that
// are not well-formed UTF-8 pass through unchanged.
std::string full_lower_case(std::string_view text);

}  // namespace vyn::proto
