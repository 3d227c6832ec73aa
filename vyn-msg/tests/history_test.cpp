/*
 * Tests the per-endpoint message log: how a body is squeezed into one line of at most 200
 * characters plus an ellipsis, and how entries are appended as JSON lines under a temporary home.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "vyn/msg/history.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::msg {
namespace {

// Takes a whole piece because the std::string fill constructor repeats a single byte, which cannot
// form a multi-byte character.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST(HistoryAppend, ShapesTheTextToOneCappedLine) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The cap applies after blanks are collapsed and trimmed: 200 letters and two spaces get no
    // ellipsis. It counts code points, so 150 two-character pairs are cut to 100 pairs, 500 bytes.
    const Case cases[] = {
        {"white space runs", "a\nb  \tc ", "a b c"},
        {"unicode white space", "\u3000x\u2028\u00a0y\u0085", "x y"},
        {"only white space", " \n\t ", ""},
        {"exactly 200", std::string(200, 'a'), std::string(200, 'a')},
        {"201", std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
        {"blank at the cut", std::string(200, 'a') + " b", std::string(200, 'a') + "\u2026"},
        {"trailing blank at the cap", std::string(200, 'a') + "  ", std::string(200, 'a')},
        {"characters, not bytes", repeat("\u00e9\u4e2d", 150).substr(0),
         repeat("\u00e9\u4e2d", 100) + "\u2026"},
        {"300 three-byte characters", repeat("\u4e2d", 300), repeat("\u4e2d", 200) + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(history_body_shape(c.in), c.out);
    }
}

TEST(HistoryAppend, AppendsOneJsonLinePerEntry) {
    test_support::TempDir home;
    // Declared after the directory, so it is destroyed first, while the directory still exists.
    test_support::ScopedEnv env("VYN_HOME", home.path.c_str());
    history_append("bob", "msg", "hello\n  there");
    history_append("bob", "commune", "  ");
    auto text = test_support::read_file(home.path / "qavery" / "bob" / "digest.log");
    auto first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    auto first = nlohmann::ordered_json::parse(text.substr(0, first_end));
    // The parser accepts the final newline but would throw on a third entry, so this also proves
    // there are exactly two.
    auto second = nlohmann::ordered_json::parse(text.substr(first_end + 1));
    // The 43 characters end at the comma after the body, which pins the key order as well as the
    // values.
    EXPECT_EQ(first.dump().substr(0, 43), R"({"context_kind":"msg","body":"hello there",)");
    EXPECT_EQ(first["ts"].get<std::string>().size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
    EXPECT_EQ(second["context_kind"], "commune");
    EXPECT_EQ(second["body"], "");

    // An id that is no path segment writes nothing anywhere.
    history_append("../escape", "msg", "x");
    // The first path is where the id would lead if joined as it stands, the second where it would
    // land with its dots stripped.
    EXPECT_FALSE(std::filesystem::exists(home.path / "escape"));
    EXPECT_FALSE(std::filesystem::exists(home.path / "qavery" / "escape"));
}

}  // namespace
}  // namespace vyn::msg
