// The commune intent: its exact file form, the strict reader, the overdue test
// at its bounds, and save, load and clear as best-effort operations.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/commune/commune_intent.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

TEST(CommuneIntent, IsWrittenInExactlyFiveLines) {
    TempDir tmp;
    // Neither qavery nor ep exists yet, so the save has to create both directories.
    const Path dir = tmp / "qavery/ep";
    const CommuneIntent intent{"signoff", 5, 60};
    commune_intent_save(dir, intent);
    EXPECT_EQ(slurp(dir / "commune-intent.json"),
              "{\n  \"trigger\": \"signoff\",\n  \"started_ms\": 5,\n  \"budget_secs\": 60\n}");
    EXPECT_EQ(testing::mode_of(dir / "commune-intent.json"), 0600u);
    EXPECT_EQ(commune_intent_load(dir), intent);

    commune_intent_save(dir, CommuneIntent{"pulse", 9, 1});
    EXPECT_EQ(commune_intent_load(dir), (CommuneIntent{"pulse", 9, 1})) << "a new commune overwrites";
    commune_intent_clear(dir);
    EXPECT_EQ(commune_intent_load(dir), std::nullopt);
    commune_intent_clear(dir);  // a missing file is harmless
    commune_intent_clear(tmp / "never/made");

    // A trigger that cannot be written leaves the previous state.
    commune_intent_save(dir, intent);
    // The byte 0xff cannot occur in UTF-8, so this trigger has no valid JSON form; the load that
    // follows shows the earlier file survived the attempt.
    commune_intent_save(dir, CommuneIntent{"bad\xff", 1, 1});
    EXPECT_EQ(commune_intent_load(dir), intent);
}

TEST(CommuneIntent, TheReaderIsStrict) {
    // An intent may also be an array of exactly three values in field order, and unknown object
    // keys are skipped. Refused are numbers that are quoted, negative, fractional or past 64 bits
    // (18446744073709551616 is 2^64, one above the largest), as well as repeated keys, trailing
    // text and a leading byte order mark.
    struct Case {
        const char* text;
        bool reads;
    } cases[] = {
        {R"({"trigger":"pulse","started_ms":1,"budget_secs":2})", true},
        {R"({"trigger":"pulse","started_ms":1,"budget_secs":2,"extra":{"a":[1]}})", true},
        {R"(["pulse",1,2])", true},
        {" \n{\"trigger\":\"pulse\",\"started_ms\":1,\"budget_secs\":2}\n\t", true},
        {R"({"trigger":"pulse","started_ms":1})", false},
        {R"({"trigger":"pulse","started_ms":"1","budget_secs":2})", false},
        {R"({"trigger":null,"started_ms":1,"budget_secs":2})", false},
        {R"({"trigger":7,"started_ms":1,"budget_secs":2})", false},
        {R"({"trigger":"pulse","started_ms":-1,"budget_secs":2})", false},
        {R"({"trigger":"pulse","started_ms":1.5,"budget_secs":2})", false},
        {R"({"trigger":"pulse","started_ms":1,"budget_secs":18446744073709551616})", false},
        {R"({"trigger":"pulse","trigger":"boundary","started_ms":1,"budget_secs":2})", false},
        {R"({"trigger":"pulse","started_ms":1,"budget_secs":2} {})", false},
        {R"({"trigger":"pulse","started_ms":1,"budget_secs":2}x)", false},
        {R"(["pulse",1])", false},
        {R"(["pulse",1,2,3])", false},
        {"\xEF\xBB\xBF{\"trigger\":\"pulse\",\"started_ms\":1,\"budget_secs\":2}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(commune_intent_parse(c.text).has_value(), c.reads);
    }
    // Doubled braces are literal braces to fmt. The outer object counts as one level, so
    // nested(64) holds 63 arrays and is still accepted, while one array more is refused.
    auto nested = [](std::size_t depth) {
        return fmt::format(R"({{"trigger":"p","started_ms":1,"budget_secs":2,"x":{}{}}})",
                           std::string(depth - 1, '['), std::string(depth - 1, ']'));
    };
    EXPECT_TRUE(commune_intent_parse(nested(64)));
    EXPECT_FALSE(commune_intent_parse(nested(65)));

    TempDir tmp;
    // This object lacks budget_secs: a file that exists but does not parse loads as no intent,
    // like a missing one.
    std::ofstream(tmp / "commune-intent.json") << R"({"trigger":"pulse","started_ms":1})";
    EXPECT_EQ(commune_intent_load(tmp.path()), std::nullopt);
}

TEST(CommuneIntent, OverdueOnlyStrictlyPastTheBudget) {
    // max / 1000 * 1000 is 18446744073709551000, 615 below max, so that budget can still be
    // exceeded. One second more would wrap the product to 384 and make the intent look overdue;
    // the expected answer is that it is not.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Budgets are in seconds, the other times in milliseconds: a start at 1000 with a budget of 2
    // runs out at 1000 + 2 * 1000 = 3000, and 3000 itself is still in time. A start after now must
    // not count as elapsed time, since 4000 - 5000 would wrap to a huge unsigned value.
    struct Case {
        const char* name;
        CommuneIntent intent;
        std::uint64_t now;
        bool suppress;
        bool overdue;
    } cases[] = {
        {"exactly at the budget", {"pulse", 1000, 2}, 3000, false, false},
        {"one ms past", {"pulse", 1000, 2}, 3001, false, true},
        {"30 s budget at its bound", {"pulse", 7'000'000, 30}, 7'030'000, false, false},
        {"30 s budget 1 ms later", {"pulse", 7'000'000, 30}, 7'030'001, false, true},
        {"started in the future", {"pulse", 5000, 0}, 4000, false, false},
        {"zero budget, no time passed", {"pulse", 5000, 0}, 5000, false, false},
        {"zero budget, 1 ms passed", {"pulse", 5000, 0}, 5001, false, true},
        {"suppressed", {"pulse", 0, 0}, max, true, false},
        {"largest budget that fits", {"pulse", 0, max / 1000}, max, false, true},
        {"budget overflowing the product", {"pulse", 0, max / 1000 + 1}, max, false, false},
        {"largest budget", {"pulse", 0, max}, max, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commune_intent_overdue(c.intent, c.now, c.suppress), c.overdue);
    }
}

}  // namespace
}  // namespace vyn::store
