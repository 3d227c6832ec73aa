// The picker's filter: a typed text matches an endpoint id when its
// characters occur in the id in order, compared after Unicode compatibility
// normalisation with case folding (so "ＡＢ" finds "ab"). Matches are scored:
// characters at the start of the id or of one of its words, and runs of
// adjacent characters, score higher; gaps cost.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli::picker {

// NFKC with case folding, as code points; text that is not UTF-8 is taken
// piece by piece, each ill-formed piece as U+FFFD.
std::u32string fuzzy_fold(std::string_view text);

// None when the pattern does not occur; an empty pattern scores 0.
std::optional<int> fuzzy_score(std::u32string_view pattern, std::u32string_view text);
std::optional<int> fuzzy_score(std::string_view pattern, std::string_view text);

}  // namespace vyn::cli::picker
