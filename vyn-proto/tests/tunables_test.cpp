// The table of tunables holds together (one row per name, defaults inside their
// bounds), and its readers keep each rule a variable has always been read by.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/proto/tunables.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::proto {
namespace {

using test_support::ScopedEnv;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(Tunables, TableRowsAreWhole) {
    std::set<std::string_view> names;
    for (const Tunable& row : tunables) {
        const std::string_view name = row.name;
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(names.insert(name).second) << "declared twice";
        EXPECT_TRUE(name.starts_with("VYN_"));
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string_view::npos);
        if (row.type == TunableType::Number) {
            EXPECT_FALSE(std::string_view(row.unit).empty());
            EXPECT_LE(row.min, row.max);
            if (row.fallback) {
                EXPECT_GE(*row.fallback, row.min) << "default below its bounds";
                EXPECT_LE(*row.fallback, row.max) << "default above its bounds";
            }
        } else {
            // Bounds, a unit or a default on a switch or a text would be read by nobody.
            EXPECT_TRUE(std::string_view(row.unit).empty());
            EXPECT_FALSE(row.fallback.has_value());
            EXPECT_EQ(row.min, 0u);
            EXPECT_EQ(row.max, u64_max);
            EXPECT_EQ(row.form, NumberForm::Digits);
        }
    }
}

// A reader's rows, built here so that each rule is seen apart from the real table.
constexpr Tunable number_row(NumberForm form, std::uint64_t min = 0, Beyond below = Beyond::Clamp,
                             std::uint64_t max = u64_max, Beyond above = Beyond::Clamp,
                             std::optional<std::uint64_t> fallback = std::nullopt) {
    return {.name = "VYN_T",
            .type = TunableType::Number,
            .unit = "ms",
            .fallback = fallback,
            .min = min,
            .below = below,
            .max = max,
            .above = above,
            .form = form};
}

TEST(Tunables, NumberForms) {
    struct Case {
        NumberForm form;
        std::optional<std::string_view> raw;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {NumberForm::Digits, std::nullopt, std::nullopt},
        {NumberForm::Digits, "", std::nullopt},
        {NumberForm::Digits, "12", 12},
        {NumberForm::Digits, "007", 7},
        {NumberForm::Digits, "0", 0},
        {NumberForm::Digits, "18446744073709551615", u64_max},
        {NumberForm::Digits, "18446744073709551616", std::nullopt},  // past 64 bits: not a number
        {NumberForm::Digits, "+12", std::nullopt},
        {NumberForm::Digits, "-1", std::nullopt},
        {NumberForm::Digits, " 12", std::nullopt},
        {NumberForm::Digits, "12 ", std::nullopt},
        {NumberForm::Digits, "12ms", std::nullopt},
        {NumberForm::Digits, "0x10", std::nullopt},
        {NumberForm::PlusDigits, "+12", 12},
        {NumberForm::PlusDigits, "12", 12},
        {NumberForm::PlusDigits, "+", std::nullopt},
        {NumberForm::PlusDigits, "++12", std::nullopt},
        {NumberForm::PlusDigits, "+-1", std::nullopt},
        {NumberForm::PlusDigits, " +12", std::nullopt},
        {NumberForm::AsciiTrimmedDigits, " 12\n", 12},
        {NumberForm::AsciiTrimmedDigits, "\t\v12\f\r", 12},
        {NumberForm::AsciiTrimmedDigits, "  ", std::nullopt},
        {NumberForm::AsciiTrimmedDigits, "+12", std::nullopt},
        {NumberForm::AsciiTrimmedDigits, "1 2", std::nullopt},
        {NumberForm::AsciiTrimmedDigits,
         "\xC2\xA0"
         "12",
         std::nullopt},                                                  // no-break space is not ASCII
        {NumberForm::TrimmedPlusDigits, "\xC2\xA0+12\xE3\x80\x80", 12},  // Unicode white space around
        {NumberForm::TrimmedPlusDigits, " 12\n", 12},
        {NumberForm::TrimmedPlusDigits, "+ 12", std::nullopt},
        {NumberForm::TrimmedPlusDigits,
         "\xE2\x80\x8B"
         "12",
         std::nullopt},  // zero width space is not white
        {NumberForm::TrimmedPlusDigits, "18446744073709551616", std::nullopt},
    };
    for (const Case& c : cases) {
        const Tunable row = number_row(c.form);
        EXPECT_EQ(number_from(row, c.raw), c.want)
            << static_cast<int>(c.form) << " '" << std::string(c.raw.value_or("(unset)")) << "'";
    }
}

TEST(Tunables, BoundsClampOrFallBack) {
    struct Case {
        Beyond below, above;
        std::string_view raw;
        std::optional<NumberReading> reading;
        std::uint64_t value;  // with a default of 15
    };
    const Case cases[] = {
        {Beyond::Clamp, Beyond::Clamp, "5", NumberReading{5, 10}, 10},
        {Beyond::Clamp, Beyond::Clamp, "10", NumberReading{10, 10}, 10},
        {Beyond::Clamp, Beyond::Clamp, "12", NumberReading{12, 12}, 12},
        {Beyond::Clamp, Beyond::Clamp, "20", NumberReading{20, 20}, 20},
        {Beyond::Clamp, Beyond::Clamp, "21", NumberReading{21, 20}, 20},
        {Beyond::Default, Beyond::Clamp, "9", std::nullopt, 15},
        {Beyond::Default, Beyond::Clamp, "10", NumberReading{10, 10}, 10},
        {Beyond::Default, Beyond::Clamp, "99", NumberReading{99, 20}, 20},
        {Beyond::Clamp, Beyond::Default, "9", NumberReading{9, 10}, 10},
        {Beyond::Clamp, Beyond::Default, "21", std::nullopt, 15},
        {Beyond::Default, Beyond::Default, "0", std::nullopt, 15},
        {Beyond::Default, Beyond::Default, "20", NumberReading{20, 20}, 20},
        {Beyond::Default, Beyond::Default, "x", std::nullopt, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.raw));
        const Tunable row = number_row(NumberForm::Digits, 10, c.below, 20, c.above, 15);
        auto reading = number_reading_from(row, c.raw);
        ASSERT_EQ(reading.has_value(), c.reading.has_value());
        if (reading) {
            EXPECT_EQ(reading->asked, c.reading->asked);
            EXPECT_EQ(reading->value, c.reading->value);
        }
        EXPECT_EQ(number_from(row, c.raw), c.value);
    }
    // Without a default, what reads as unset stays unset for the caller to decide.
    const Tunable no_default = number_row(NumberForm::Digits, 10, Beyond::Default, 20, Beyond::Default);
    EXPECT_EQ(number_from(no_default, std::nullopt), std::nullopt);
    EXPECT_EQ(number_from(no_default, "30"), std::nullopt);
    EXPECT_EQ(number_from(no_default, "12"), 12u);
}

TEST(Tunables, Switches) {
    const Tunable any{.name = "VYN_T", .type = TunableType::Switch};
    const Tunable one{.name = "VYN_T", .type = TunableType::One};
    struct Case {
        std::optional<std::string_view> raw;
        bool any_on, one_on;
    };
    const Case cases[] = {
        {std::nullopt, false, false}, {"", true, false},   {"1", true, true},   {"0", true, false},
        {"true", true, false},        {" 1", true, false}, {"11", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tunable_on_from(any, c.raw), c.any_on) << std::string(c.raw.value_or("(unset)"));
        EXPECT_EQ(tunable_on_from(one, c.raw), c.one_on) << std::string(c.raw.value_or("(unset)"));
    }
}

// A flag reads as people write switches: off in the words for off, on in any
// other word ("none" and "off" included, as they name a setting, not a state).
TEST(Tunables, Flags) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},    {"   ", false},      {" FALSE ", false}, {"\tfalse\n", false},
        {"False", false},      {"0", false},   {"no", false},       {"NO", false},      {"none", true},
        {"off", true},         {"1", true},    {"yes", true},       {"true", true},     {" 0 0 ", true},
        {"00", true},          {"nope", true}, {"\xff\xfe", false},
    };
    const auto& flag = tunable("VYN_DISABLE_IPV4");
    ASSERT_EQ(flag.type, TunableType::Flag);
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
        EXPECT_EQ(tunable_on_from(flag, value ? std::optional<std::string_view>(*value) : std::nullopt), on);
        ScopedEnv env("VYN_DISABLE_IPV4", value ? value->c_str() : nullptr);
        EXPECT_EQ(tunable_on("VYN_DISABLE_IPV4"), on);
    }
}

// A behaviour on by default is turned off with the words for off, and only with them.
TEST(Tunables, OptOuts) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true}, {"0", false}, {" No ", false}, {"false", false}, {"", false},
        {"off", false},       {" OFF\t", false}, {"1", true}, {"yes", true}, {"offline", true},
    };
    const auto& hand = tunable("VYN_RC_HAND");
    ASSERT_EQ(hand.type, TunableType::OptOut);
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
        EXPECT_EQ(tunable_on_from(hand, value ? std::optional<std::string_view>(*value) : std::nullopt), on);
        ScopedEnv env("VYN_RC_HAND", value ? value->c_str() : nullptr);
        EXPECT_EQ(tunable_on("VYN_RC_HAND"), on);
    }
}

// A few real rows, whose rules the modules' own tests also hold.
TEST(Tunables, RealRows) {
    const auto& hello = tunable("VYN_HELLO_WAIT_MS");
    const auto hello_bound = static_cast<std::uint64_t>(limits::hello_wait.count());
    EXPECT_EQ(number_from(hello, std::nullopt), hello_bound);
    EXPECT_EQ(number_from(hello, "0"), hello_bound);  // zero would refuse everyone
    EXPECT_EQ(number_from(hello, "100"), 100u);
    EXPECT_EQ(number_from(hello, "999999"), hello_bound);  // only ever shorter

    const auto& depth = tunable("VYN_INPUT_QUEUE_DEPTH");
    EXPECT_EQ(number_from(depth, "4294967296"), std::uint64_t{1} << 32);
    EXPECT_EQ(number_from(depth, "4294967297"), 4096u);
    EXPECT_EQ(number_from(depth, "0"), 4096u);

    auto wedge = number_reading_from(tunable("VYN_WAKE_WEDGE_CEILING_MS"), "1");
    ASSERT_TRUE(wedge);
    EXPECT_EQ(wedge->asked, 1u);
    EXPECT_EQ(wedge->value, 50u);
    EXPECT_EQ(number_from(tunable("VYN_WAKE_WEDGE_CEILING_MS"), std::nullopt), std::nullopt);

    EXPECT_EQ(number_from(tunable("VYN_REGISTRY_BUSY_TIMEOUT_MS"), "0"), 5000u);
    EXPECT_EQ(number_from(tunable("VYN_REGISTRY_BUSY_TIMEOUT_MS"), "99999999999"), 2147483647u);
    EXPECT_EQ(number_from(tunable("VYN_DOCS_PORT"), "65536"), std::nullopt);
}

TEST(Tunables, ReadersTakeTheEnvironment) {
    {
        ScopedEnv unset_tap("VYN_OBS_BYTE_TAP", nullptr);
        EXPECT_FALSE(tunable_on("VYN_OBS_BYTE_TAP"));
    }
    {
        ScopedEnv tap("VYN_OBS_BYTE_TAP", "");
        EXPECT_TRUE(tunable_on("VYN_OBS_BYTE_TAP"));
    }
    {
        ScopedEnv trace("VYN_PUMP_TRACE", "yes");
        EXPECT_FALSE(tunable_on("VYN_PUMP_TRACE"));
    }
    {
        ScopedEnv marker("VYN_LAUNCH_RUNG_MARKER", "");
        EXPECT_EQ(tunable_text("VYN_LAUNCH_RUNG_MARKER"), std::optional<std::string>(""));
    }
    {
        ScopedEnv caps("VYN_SEED_MAX_CONNECTIONS", "7");
        EXPECT_EQ(tunable_number("VYN_SEED_MAX_CONNECTIONS"), 7u);
        auto reading = tunable_reading("VYN_SEED_MAX_CONNECTIONS");
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->asked, 7u);
    }
    {
        ScopedEnv caps("VYN_SEED_MAX_CONNECTIONS", nullptr);
        EXPECT_EQ(tunable_number("VYN_SEED_MAX_CONNECTIONS"), limits::seed_connections);
        EXPECT_FALSE(tunable_reading("VYN_SEED_MAX_CONNECTIONS"));
    }
}

// Fault injectors and redirects are test seams: only a build with test seams reads them,
// so nothing in a user's environment can turn one on in a release.
TEST(Tunables, TestSeamsAreReadOnlyByABuildThatHasThem) {
    for (const Tunable& row : tunables) {
        const std::string_view name = row.name;
        if (name.starts_with("VYN_TEST_") || name.starts_with("VYN_DISPATCH_INJECT_")) {
            EXPECT_TRUE(row.test_only) << name;
        }
    }
    EXPECT_TRUE(tunable("VYN_GITHUB_HOST").test_only);
    EXPECT_TRUE(tunable("VYN_INJECT_FORCE_ECHO_MISS").test_only);
    EXPECT_FALSE(tunable("VYN_PUMP_TRACE").test_only);

    ScopedEnv latest("VYN_TEST_GH_LATEST", "v2.0.0");
    ScopedEnv once("VYN_DISPATCH_INJECT_TRANSIENT_ONCE", "");
    ScopedEnv count("VYN_DISPATCH_INJECT_REGISTRY_SEATBLOCKED", "3");
    ScopedEnv trace("VYN_PUMP_TRACE", "1");
    EXPECT_TRUE(tunable_on("VYN_PUMP_TRACE")) << "a setting is read in every build";
    if (test_seams_built()) {
        EXPECT_EQ(tunable_text("VYN_TEST_GH_LATEST"), std::optional<std::string>("v2.0.0"));
        EXPECT_TRUE(tunable_on("VYN_DISPATCH_INJECT_TRANSIENT_ONCE"));
        EXPECT_EQ(tunable_number("VYN_DISPATCH_INJECT_REGISTRY_SEATBLOCKED"), 3u);
    } else {
        EXPECT_EQ(tunable_text("VYN_TEST_GH_LATEST"), std::nullopt);
        EXPECT_FALSE(tunable_on("VYN_DISPATCH_INJECT_TRANSIENT_ONCE"));
        EXPECT_EQ(tunable_number("VYN_DISPATCH_INJECT_REGISTRY_SEATBLOCKED"), 0u);
    }
}

}  // namespace
}  // namespace vyn::proto
