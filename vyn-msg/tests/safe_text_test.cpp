/*
 * Runs one table of raw strings and their escaped forms through terminal_safe and through
 * shown_text, whose second argument picks the escaped form (true) or the untouched input (false).
 */
#include "vyn/msg/safe_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SafeText, ControlsBecomeVisibleEscapesOnATerminalOnly) {
    // The nul case passes its length, 7, since the bare literal would end at the zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text\twith tab\nand line", "plain text\twith tab\nand line"},
        {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
        {"red \x1b[31mX\x1b[0m", "red \\x1b[31mX\\x1b[0m"},
        {"cr\roverwrite", "cr\\x0doverwrite"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009b31m"},
        {"bad \xff byte", "bad \\xff byte"},
        {"ünïcødé 日本 C:\\path", "ünïcødé 日本 C:\\path"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(vyn::msg::terminal_safe(in), want);
        EXPECT_EQ(vyn::msg::shown_text(in, true), want);
        EXPECT_EQ(vyn::msg::shown_text(in, false), in);
    }
}

}  // namespace
