#pragma once
// How reader errors show text taken from a manifest. A manifest may come from
// anyone's repository and its errors reach a terminal, so no control character
// of it is ever written out raw.

#include <string>
#include <string_view>

namespace vyn::runtime::manifest {

// A string value as an error names it: in double quotes, with `"`, `\` and
// control characters escaped (`\n`, `\t`, `\u{1b}`).
std::string quote_string(std::string_view s);

// A word or key as written, with only its control characters escaped.
std::string escape_controls(std::string_view s);

// A source line echoed under a position: control characters (tab aside) and
// ill-formed bytes become U+FFFD, one per character, so the carets still line up.
std::string printable_line(std::string_view line);

}  // namespace vyn::runtime::manifest
