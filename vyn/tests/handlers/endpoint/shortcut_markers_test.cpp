// The shortcut files' marker lines: substring matches of the exact bytes,
// only in a file's first three lines, and the characters a word may hold
// unquoted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/cli/picker/shortcut_markers.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::shortcut_markers_test {
namespace {

// Checks how shortcut text is recognised as generated, from a single line up to the head of a
// whole file. Reading an existing file yields an empty string on failure, and empty text counts as
// not generated, so the two fit together. The markers are copied into strings here so that the
// tests can join them with other text.
const std::string current(shortcut_marker_current);
const std::string older(shortcut_marker_older);

TEST(ShortcutMarkers, MatchTheExactBytesAsSubstrings) {
    // Sizes are in bytes, and the em dash takes three in UTF-8.
    EXPECT_EQ(shortcut_marker_current.size(), 83u);
    EXPECT_EQ(shortcut_marker_older.size(), 80u);
    EXPECT_TRUE(line_has_current_marker("# " + current));
    EXPECT_FALSE(line_has_older_marker("# " + current)) << "neither marker holds the other";
    EXPECT_TRUE(line_has_older_marker("REM " + older + " and more"));
    EXPECT_FALSE(line_has_current_marker(older));
    EXPECT_TRUE(shortcut_text_is_generated("REM " + older));
    std::string hyphen = current;
    // A one-byte hyphen for the three-byte dash is enough to break the match.
    hyphen.replace(hyphen.find("\u2014"), std::string("\u2014").size(), "-");
    EXPECT_FALSE(shortcut_text_is_generated(hyphen));
    EXPECT_FALSE(shortcut_text_is_generated(""));
}

TEST(ShortcutMarkers, OnlyTheFirstThreeLinesCount) {
    EXPECT_TRUE(shortcut_head_is_generated("#!/bin/sh\n# " + current + "\nexec vyn go a\n"));
    // The marker is on the third line, the last that counts, after a CRLF and without a final
    // newline.
    EXPECT_TRUE(shortcut_head_is_generated("a\nb\r\n# " + older));
    EXPECT_FALSE(shortcut_head_is_generated("a\nb\nc\n# " + current + "\n"));
    EXPECT_FALSE(shortcut_head_is_generated(""));
}

TEST(ShortcutMarkers, ReadingAFileThatCannotBeReadGivesNothing) {
    test_support::TempDir dir;
    const auto file = dir.path / "go-a.sh";
    std::ofstream(file, std::ios::binary) << "#!/bin/sh\n# " << current << "\n";
    EXPECT_EQ(shortcut_read_existing(file), "#!/bin/sh\n# " + current + "\n");
    EXPECT_EQ(shortcut_read_existing(dir.path), "");  // a directory
    EXPECT_EQ(shortcut_read_existing(dir.path / "gone"), "");
}

TEST(ShortcutMarkers, BareWordCharacters) {
    for (char32_t c : {U'a', U'Z', U'0', U'9', U'-', U'.', U':', U'_'})
        EXPECT_TRUE(is_bare_word_char(c)) << static_cast<unsigned>(c);
    // Letters outside ASCII are refused as well, and so is the null character.
    for (char32_t c : {U'/', U' ', U'@', U'\u00e9', U'"', U'\'', U'$', U'\0', U'\u65e5'})
        EXPECT_FALSE(is_bare_word_char(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace vyn::cli::shortcut_markers_test
