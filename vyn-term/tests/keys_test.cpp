/*
 * Checks the translation from key names to terminal bytes, the parser that turns one JSON line
 * into a KeyCmd, and the buffer that keeps text from begin until a take finds nothing. Everything
 * runs through plain calls, with no terminal or thread. The first two tests walk tables of inputs
 * and results and put the failing input in the message, while the buffer test is one sequence
 * whose steps rely on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include "vyn/term/keys.hpp"

namespace vyn::term {
namespace {

TEST(TranslateKeyName, GivesXtermBytesForKnownNamesOnly) {
    // The bytes are optional so that accepted and refused names share one table. A NUL has to be
    // built with std::string(1, '\0'), because the literal "\0" would convert to an empty string.
    // Ctrl with a letter keeps the low five bits of its code: 'c' is 0x63, giving 0x03.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"enter", "\r"},
        {"Return", "\r"},
        {"CR", "\r"},
        {"newline", "\n"},
        {"lf", "\n"},
        {"tab", "\t"},
        {"esc", "\x1b"},
        {"Escape", "\x1b"},
        {"backspace", "\x7f"},
        {"bs", "\x7f"},
        {"space", " "},
        {"up", "\x1b[A"},
        {"DOWN", "\x1b[B"},
        {"right", "\x1b[C"},
        {"left", "\x1b[D"},
        {"home", "\x1b[H"},
        {"end", "\x1b[F"},
        {"pageup", "\x1b[5~"},
        {"pgup", "\x1b[5~"},
        {"pagedown", "\x1b[6~"},
        {"pgdn", "\x1b[6~"},
        {"delete", "\x1b[3~"},
        {"del", "\x1b[3~"},
        {"insert", "\x1b[2~"},
        {"ins", "\x1b[2~"},
        {"ctrl+c", "\x03"},
        {"Ctrl+C", "\x03"},
        {"ctrl+a", "\x01"},
        {"ctrl+z", "\x1a"},
        {"ctrl+[", "\x1b"},
        {"ctrl+\\", "\x1c"},
        {"ctrl+]", "\x1d"},
        {"ctrl+^", "\x1e"},
        {"ctrl+_", "\x1f"},
        {"ctrl+@", std::string(1, '\0')},
        {"ctrl+space", std::string(1, '\0')},
        {"ctrl+?", "\x7f"},
        {"ctrl+up", "\x1b[1;5A"},
        {"ctrl+left", "\x1b[1;5D"},
        {"", std::nullopt},
        {"f1", std::nullopt},
        {"ctrl+", std::nullopt},
        {"ctrl+1", std::nullopt},
        {"ctrl+enterx", std::nullopt},
        {"enter ", std::nullopt},
        {"a", std::nullopt},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_EQ(translate_key_name(name), bytes) << name;
}

TEST(KeyCmdParse, TriesTheFourFormsInOrder) {
    const std::pair<const char*, KeyCmd> ok[] = {
        {R"({"key":"enter"})", KeyCmd::key("enter")},
        {R"({"text":"héllo \"q\""})", KeyCmd::type_text("héllo \"q\"")},
        {R"({"delay_ms":250})", KeyCmd::delay(250)},
        {R"({"delay_ms":18446744073709551615})", KeyCmd::delay(18446744073709551615ull)},
        {R"({"commit":false})", KeyCmd::commit_mark(false)},
        {R"( {"commit":true,"other":1} )", KeyCmd::commit_mark(true)},
        {R"({"key":"up","text":"x"})", KeyCmd::key("up")},    // first form wins
        {R"({"key":5,"text":"x"})", KeyCmd::type_text("x")},  // a wrong type moves on
    };
    for (const auto& [line, cmd] : ok) {
        auto parsed = key_cmd_parse(line);
        ASSERT_TRUE(parsed.has_value()) << line;
        EXPECT_EQ(*parsed, cmd) << line;
    }
    // These are valid JSON but fit no form, so they share one message; the negative and fractional
    // delays must be refused, not rounded or wrapped.
    for (const char* line : {R"({})", R"({"delay_ms":-1})", R"({"delay_ms":1.5})", R"({"commit":"yes"})",
                             R"(["enter"])", R"("enter")", "42"}) {
        auto parsed = key_cmd_parse(line);
        ASSERT_FALSE(parsed.has_value()) << line;
        EXPECT_EQ(parsed.error(), "data did not match any variant of untagged enum KeyCmd") << line;
    }
    // Text cut short is not JSON at all and gets a different error, of which only the prefix is
    // fixed here.
    auto broken = key_cmd_parse(R"({"key":)");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("invalid JSON")) << broken.error();
}

TEST(HoldBuffer, HoldsOnlyBetweenBeginAndAnEmptyTake) {
    HoldBuffer hold;
    EXPECT_FALSE(hold.push("lost"));  // not holding: nothing is kept
    EXPECT_EQ(hold.take(), std::nullopt);
    hold.begin();
    EXPECT_TRUE(hold.holding());
    EXPECT_TRUE(hold.push("ab"));
    EXPECT_TRUE(hold.push("c"));
    EXPECT_EQ(hold.take(), "abc");
    EXPECT_TRUE(hold.holding());  // a non-empty take keeps holding
    EXPECT_TRUE(hold.push("d"));
    EXPECT_EQ(hold.take(), "d");
    EXPECT_EQ(hold.take(), std::nullopt);  // empty: holding ends
    EXPECT_FALSE(hold.holding());
    EXPECT_FALSE(hold.push("e"));
    hold.begin();
    hold.push("x");
    hold.begin();  // a new begin forgets what was held
    EXPECT_EQ(hold.take(), std::nullopt);
}

}  // namespace
}  // namespace vyn::term
