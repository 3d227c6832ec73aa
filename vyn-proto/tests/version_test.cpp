#include "vyn/proto/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace vyn::proto {
namespace {

TEST(Version, ParseVersionReadsThreeNumbersOrNothing) {
    const std::pair<std::string_view, std::optional<VersionTriple>> cases[] = {
        {"v1.2", VersionTriple{1, 2, 0}},
        {"1", VersionTriple{1, 0, 0}},
        {"vv2.0.1", VersionTriple{2, 0, 1}},
        {"0.70.0", VersionTriple{0, 70, 0}},
        {"1.2.3.4", VersionTriple{1, 2, 3}},
        {"18446744073709551615.0", VersionTriple{~0ull, 0, 0}},
        {"1.x", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {"+1.2", std::nullopt},
        {"1.-2", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1.2.3-rc1", std::nullopt},
        {" 1.2", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_version(text), want) << '"' << text << '"';
}

TEST(Version, ReachesComparesTheFirstThreeNumbersOfTwoVersions) {
    struct Case {
        std::string_view a, b;
        bool want;
    };
    for (const auto& c : std::initializer_list<Case>{{"v0.70.0", "0.70.0", true},
                                                     {"0.70", "0.70.0", true},
                                                     {"vv0.71", "0.70.0", true},
                                                     {"1.0.0.9", "1.0.0", true},
                                                     {"0.69.9", "0.70.0", false},
                                                     {"v1.2.3-rc1", "0.70.0", false},
                                                     {"", "0.70.0", false},
                                                     {"1.", "0.70.0", false},
                                                     {"0.70.0", "x", false}})
        EXPECT_EQ(version_reaches(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Floors and installed versions are read leniently, but a tag's "v" is the
// same version as its bare number: an installed v1.2.0 is not older than 1.1.0.
TEST(Version, AtLeastReadsEveryPartAndCountsWhatIsNoNumberAsZero) {
    struct Case {
        std::string_view a, b;
        bool want;
    };
    const Case cases[] = {
        {"0.70.0", "0.70.0", true},   {"0.70.0", "0.70", true},   {"0.70.0", "0.71.0", false},
        {"1.0", "0.99.9", true},      {"0.70.0", "0.70.x", true}, {"0.70.0", "0.70.1", false},
        {"0.70.0", " 0 . 70 ", true}, {"0.70.0", "", true},       {"0.70", "0.70.0.1", false},
        {"0.70.0", "0.69.999", true}, {"0.9", "0.10", false},     {"18446744073709551616", "1", false},
        {"0.70.0", "-1.0", true},     {"v1.2.0", "1.1.0", true},  {"1.1.0", "v1.2.0", false},
        {"v1.2.0", "1.2", true},      {"1.2", "vv1.2.1", false},  {" v0.71", "0.70.9", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(version_at_least(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vyn::proto
