// The per-request digest override: the empty one is `{}`, set fields are
// written in order, and reading takes the object and array forms, treats
// null as unset, ignores other keys and refuses a repeated key, a wrong type
// and anything that is not an override, whatever bytes it is given.
#include <gtest/gtest.h>

#include <random>

#include "vyn/live/digest/digest_override.hpp"

namespace vyn::live::digest {
namespace {

TEST(DigestOverride, TheEmptyOverrideIsAnObjectWithoutMembers) {
    EXPECT_EQ(digest_query_new(), DigestOverride{});
    EXPECT_EQ(digest_override_text(digest_query_new()), "{}");
    auto last = digest_query_new();
    last.window_turns = 3;
    EXPECT_EQ(digest_override_text(last), "{\"window_turns\":3}");
    EXPECT_EQ(digest_override_text(DigestOverride{1, 40, false}),
              "{\"window_turns\":1,\"arg_truncation\":40,\"sprint_collapse\":false}");
}

TEST(DigestOverride, ReadsTheObjectAndArrayFormsAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<DigestOverride> read;
    };
    const std::vector<Case> cases = {
        {"{}", DigestOverride{}},
        {"{\"window_turns\":3}", DigestOverride{3, std::nullopt, std::nullopt}},
        {"{\"window_turns\":null,\"sprint_collapse\":true,\"other\":[1]}", DigestOverride{std::nullopt, std::nullopt, true}},
        {"[5, 10]", DigestOverride{5, 10, std::nullopt}},
        {"[null, null, false]", DigestOverride{std::nullopt, std::nullopt, false}},
        {"[]", DigestOverride{}},
        {"[1, 2, true, 4]", std::nullopt},
        {"{\"window_turns\":-1}", std::nullopt},
        {"{\"window_turns\":2.5}", std::nullopt},
        {"{\"window_turns\":\"3\"}", std::nullopt},
        {"{\"sprint_collapse\":1}", std::nullopt},
        {"{\"window_turns\":1,\"window_turns\":2}", std::nullopt},
        {"{\"other\":1,\"other\":2}", std::nullopt},
        {"3", std::nullopt},
        {"{", std::nullopt},
        {"{} {}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = digest_override_parse(c.text);
        if (c.read) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.read);
        } else {
            EXPECT_FALSE(got);
        }
    }
    // The error names the field, never the value read.
    EXPECT_EQ(digest_override_parse("{\"arg_truncation\":\"secret\"}").error(), "field `arg_truncation`: expected u64");
}

// Every override reads back as written, and no text, however broken or
// deeply nested, does more than refuse.
TEST(DigestOverride, RoundTripsAndSurvivesArbitraryBytes) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 500; ++i) {
        DigestOverride o;
        if (rng() % 2) o.window_turns = rng();
        if (rng() % 2) o.arg_truncation = rng() % 1000;
        if (rng() % 2) o.sprint_collapse = rng() % 2 == 0;
        auto back = digest_override_parse(digest_override_text(o));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, o);
    }
    const std::string alphabet = "{}[]\":,0123456789-.enulltruefalsewindow_turns \\";
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        const auto n = rng() % 64;
        for (std::size_t j = 0; j < n; ++j)
            text += rng() % 8 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        (void)digest_override_parse(text);
    }
    EXPECT_FALSE(digest_override_parse(std::string(100'000, '[')));
}

}  // namespace
}  // namespace vyn::live::digest
