#pragma once
// A lexical look at a TOML text before the TOML library parses it. The library
// builds and walks its tree recursively, so a header of a few hundred thousand
// dotted parts, or arrays nested that deep, would exhaust the stack; the scan
// refuses such a text first. It skips strings and comments exactly and counts
// conservatively elsewhere: a text it lets through may still be refused by the
// parser, never the other way round for a well-formed document within bounds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::runtime::manifest {

struct BoundsFault {
    std::uint32_t line = 0, column = 0;  // 1-based, columns in characters
    std::string message;
};

// The first place where a dotted key or table header has more than
// `max_key_parts` parts, or more than `max_nesting` arrays and inline tables
// are open at once.
std::optional<BoundsFault> scan_toml_bounds(std::string_view text, std::size_t max_key_parts,
                                            std::size_t max_nesting);

}  // namespace vyn::runtime::manifest
