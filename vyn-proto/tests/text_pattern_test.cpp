// Keyword patterns: the full lower-casing literals are compared under, the
// regular expressions that must stay linear on hostile patterns and texts, and
// the rule that a pattern which does not compile matches nothing.
#include "vyn/proto/text_pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/proto/lower_case.hpp"

namespace {

using namespace vyn::proto;

TEST(FullLowerCase, MapsInFullWithContext) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Deploy NOW", "deploy now"},
        {"ΟΔΟΣ", "οδος"},                                      // a final sigma is ς, not σ
        {"ΣΑΣ ΣΑΣ.", "σας σας."},                              // at the end of every word
        {"\xc4\xb0STANBUL", "i\xcc\x87stanbul"},               // İ maps to two characters, the text grows
        {"STRASSE Straße", "strasse straße"},                  // lower-casing, not case folding
        {"\xff ABC \xed\xa0\x80X", "\xff abc \xed\xa0\x80x"},  // ill-formed bytes pass through
        {"A\xc3", "a\xc3"},                                    // so does a truncated character at the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(full_lower_case(c.in), c.out) << c.in;
}

TEST(TextPatternMatches, FollowsItsTable) {
    struct Case {
        std::string_view what;
        std::string pattern;
        bool regex;
        std::string text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"a literal ignores case", "Deploy", false, "time to DEPLOY it", true},
        {"a literal is a substring anywhere", "ploy", false, "redeployment", true},
        {"a literal absent", "deploy", false, "ship it", false},
        {"an empty literal matches every text", "", false, "anything", true},
        {"an empty literal, an empty text", "", false, "", true},
        {"a literal is not a pattern", "dep.oy", false, "deploy", false},
        {"literal metacharacters are plain", "a+b (c)", false, "x A+B (C) y", true},
        {"a literal lowered in full: final sigma", "ΟΔΟΣ", false, "στην οδος", true},
        {"a literal lowered in full: dotted capital I", "\xc4\xb0stanbul", false, "i\xcc\x87STANBUL", true},
        {"a regex keeps case", "Deploy", true, "DEPLOY", false},
        {"a regex says otherwise itself", "(?i)deploy", true, "DEPLOY", true},
        {"a regex matches anywhere", "de.loy", true, "we deploy now", true},
        {"a regex anchored", "^ship", true, "we ship", false},
        {"a regex over characters, not bytes", "^.$", true, "\xc3\xa9", true},
        {"an empty regex matches every text", "", true, "x", true},
        {"a regex that does not compile", "(", true, "(", false},
        {"look-around is not offered", "(?=x)x", true, "x", false},
        {"back-references are not offered", "(a)\\1", true, "aa", false},
        {"a program past the memory bound", "\\pL{1000}", true, std::string(1000, 'a'), false},
        {"a regex over ill-formed text", "abc", true,
         "\xff"
         "abc",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text_pattern_matches(c.pattern, c.regex, c.text), c.matches);
        // a pattern compiled once gives the same answers as one compiled per test
        const TextPattern once(c.pattern, c.regex);
        const PatternSubject subject(c.text);
        EXPECT_EQ(once.matches(subject), c.matches);
        EXPECT_EQ(once.matches(subject), c.matches);
    }
}

TEST(TextPattern, TellsAPatternThatDidNotCompile) {
    EXPECT_TRUE(TextPattern("(", false).usable());  // a literal always is
    EXPECT_FALSE(TextPattern("(", true).usable());
    EXPECT_FALSE(TextPattern("\\pL{1000}", true).usable());
    EXPECT_TRUE(TextPattern("(?i)deploy", true).usable());
    // copies share the compiled program and answer alike
    const TextPattern a("(?i)ship", true);
    const TextPattern b = a;
    EXPECT_TRUE(b.matches(PatternSubject("SHIP")));
    EXPECT_EQ(b.pattern(), "(?i)ship");
    EXPECT_TRUE(b.regex());
}

TEST(TextPattern, StaysLinearOnPatternsThatBacktrackElsewhere) {
    // Nested repetition against a long near miss takes a backtracking engine
    // exponential time; RE2 answers in one pass. A regression hangs this test.
    const std::string near_miss = std::string(100000, 'a') + "!";
    for (const char* p : {"^(a+)+$", "^(a|a)*$", "^(a*)*b$", "((((((((((x*)*)*)*)*)*)*)*)*)*)y"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(text_pattern_matches(p, true, near_miss));
    }
}

}  // namespace
