// Picking path-like words out of a message text: agents name files by path, so
// the wan send path, the broker's input receipts and the now-signal briefing
// look for them here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::store {

// The words of the text (split at Unicode white space) that, once stripped of
// quotes, brackets, commas, semicolons and angle brackets at both ends and of
// full stops at the end, start with "~/" or "/" or are a drive path ("C:\...",
// "D:/..."): in order of first appearance, without repeats, at most `max`.
std::vector<std::string> helper_lines_extract(std::string_view text, std::size_t max);

}  // namespace vyn::store
