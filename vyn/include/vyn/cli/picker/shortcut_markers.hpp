// The marker lines of the endpoint shortcut files the picker writes (a small
// script running `vyn go <id>`): a file carrying one was generated and may be
// regenerated; any other file at that path is someone else's and is never
// touched. Also the test of a word that needs no quoting in such a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vyn::cli {

// Matched as substrings, byte for byte; the dash is U+2014. Neither contains
// the other: the current one has " v2" after "shortcut".
inline constexpr std::string_view shortcut_marker_current =
    "vyn-generated endpoint shortcut v2 \u2014 safe to regenerate (do not remove this line)";
inline constexpr std::string_view shortcut_marker_older =
    "vyn-generated endpoint shortcut \u2014 safe to regenerate (do not remove this line)";

// The current marker, else the older one.
bool shortcut_text_is_generated(std::string_view text);
bool line_has_current_marker(std::string_view line);
bool line_has_older_marker(std::string_view line);

// Whether any of the first three lines of a file's text was generated.
bool shortcut_head_is_generated(std::string_view text);

// The whole text of an existing file; empty when it cannot be read (so it
// counts as someone else's).
std::string shortcut_read_existing(const std::filesystem::path& path);

// An ASCII letter or digit, "-", ".", ":" or "_".
bool is_bare_word_char(char32_t c);

}  // namespace vyn::cli
