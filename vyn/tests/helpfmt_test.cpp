// The colour decision per stream and the guidance markup, both modes.
#include <gtest/gtest.h>

#include "vyn/cli/core/helpfmt.hpp"

namespace vyn::cli {
namespace {

// Each row holds one set of inputs and the decision expected. CLICOLOR_FORCE outranks NO_COLOR,
// and without either of them CLICOLOR "0" turns colour off on a terminal, while "1" does not turn
// it on for a pipe.
TEST(ColorPolicy, FirstMatchingRuleWins) {
    struct Case {
        bool tty;
        bool no_color;
        // An empty optional is an unset variable and "" is one set to nothing.
        std::optional<std::string> clicolor, force;
        bool want;
    };
    const Case cases[] = {
        {true, false, {}, {}, true},     {false, false, {}, {}, false},
        {true, true, {}, {}, false},      // NO_COLOR by presence, even empty
        {true, true, {}, "1", true},      // CLICOLOR_FORCE beats NO_COLOR
        {true, true, {}, "0", false},     // "0" neither forces nor forbids
        {false, false, {}, "", false},    // empty does not force
        {false, false, {}, "yes", true},  // a file or pipe forced
        {true, false, "0", {}, false},   {true, false, "1", {}, true},
        {false, false, "1", {}, false},
    };
    // The "-" in the failure text keeps an unset variable apart from an empty one.
    for (const auto& c : cases)
        EXPECT_EQ(color_policy(c.tty, c.no_color, c.clicolor, c.force), c.want)
            << c.tty << c.no_color << c.clicolor.value_or("-") << c.force.value_or("-");
    // A yes from the policy is withdrawn when the console state is Failed, but stands when the
    // stream is no console at all.
    EXPECT_FALSE(console_permits_color(true, ConsoleState::Failed));
    EXPECT_TRUE(console_permits_color(true, ConsoleState::NotConsole));
}

TEST(StyleGuidance, MarkupInBothModes) {
    struct Case {
        std::string in, plain, colored;
    };
    // Bold and colour each close with their own code, not the full reset, so ending one leaves the
    // other in force.
    const std::string B = "\x1b[1m", b = "\x1b[22m", C = "\x1b[36m", c = "\x1b[39m";
    // Markup that does not complete comes back byte for byte, as do escapes already in the text
    // and a cut-off UTF-8 sequence. In the nested heading row the inner bold adds its own pair
    // inside the heading's.
    const Case cases[] = {
        {"## Title\nbody", "Title\nbody", B + "Title" + b + "\nbody"},
        {"#Title", "#Title", "#Title"},
        {"####### seven", "####### seven", "####### seven"},
        {"a # b", "a # b", "a # b"},
        {"run `vyn ready`", "run vyn ready", "run " + C + "vyn ready" + c},
        {"**bold** x", "bold x", B + "bold" + b + " x"},
        {"****", "****", "****"},
        {"[text](http://x)", "text", "text"},
        {"[text] (x)", "[text] (x)", "[text] (x)"},
        {"`a\nb`", "`a\nb`", "`a\nb`"},
        {"`a\n  b`", "a\n  b", C + "a\n  b" + c},
        {"\x1b[31mred\x1b[0m `x`", "\x1b[31mred\x1b[0m x", "\x1b[31mred\x1b[0m " + C + "x" + c},
        {"# **x** y", "x y", B + B + "x" + b + " y" + b},
        {"end \xe2\x80\xa6", "end \xe2\x80\xa6", "end \xe2\x80\xa6"},
        {"cut \xe2\x80", "cut \xe2\x80", "cut \xe2\x80"},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(style_guidance_text(t.in, false), t.plain) << t.in;
        EXPECT_EQ(style_guidance_text(t.in, true), t.colored) << t.in;
    }
}

TEST(StyleGuidance, HelperPieces) {
    EXPECT_EQ(find_closing_delimiter("a`b", 0, "`"), 1u);
    EXPECT_EQ(find_closing_delimiter("a\n`", 0, "`"), std::nullopt);  // a break right before the delimiter
    EXPECT_EQ(find_closing_delimiter("abc", 0, "`"), std::nullopt);
    EXPECT_EQ(utf8_char_width(0x41), 1u);
    EXPECT_EQ(utf8_char_width(0xC3), 2u);
    EXPECT_EQ(utf8_char_width(0xE2), 3u);
    EXPECT_EQ(utf8_char_width(0xF0), 4u);
    // A stray continuation byte or an invalid lead counts as one, so a scan stepping by this width
    // still advances.
    EXPECT_EQ(utf8_char_width(0x80), 1u);
    EXPECT_EQ(utf8_char_width(0xF8), 1u);
    // Unlike the guidance markup, paint ends with the full reset.
    EXPECT_EQ(paint("x", "36", true), "\x1b[36mx\x1b[0m");
    EXPECT_EQ(paint("x", "36", false), "x");
}

}  // namespace
}  // namespace vyn::cli
