// Client versions and policies: which policy makes which client stale, and
// which version texts parse at all.
#include "vyn/net/attach/client_policy.hpp"

#include <gtest/gtest.h>

namespace vyn::net::attach {
namespace {

// Gives the policy most rows share: one platform, Control as the only role and a reason that is
// not blank. A row built on it varies only the minimum, the client or the role asked for. With the
// default minimum, 0.62.9 on windows is below it and 0.63.0 is not.
AttachClientPolicy windows_control(std::string minimum = "0.63.0") {
    return {std::move(minimum), {"windows"}, {AttachIntent::Control}, "input is lost on older clients"};
}

// Each row expecting false breaks one condition and keeps the others met, so a failure points at a
// single rule. Take is looked up as Control: a policy listing Control also covers a Take, while
// one listing only Take matches nobody. Versions compare part by part as numbers, so 0.9.0 is
// below 0.10.0 although its text sorts after it. The blank reason holds U+3000, so blankness is
// not judged by ASCII spaces alone.
TEST(ClientPolicy, AppliesOnlyToAListedPlatformAndRoleBelowTheMinimum) {
    struct Case {
        const char* name;
        AttachClientPolicy policy;
        AttachClientIdentity client;
        AttachIntent role;
        bool applies;
    } cases[] = {
        {"stale controller", windows_control(), {"0.62.9", "windows"}, AttachIntent::Control, true},
        {"take counts as control", windows_control(), {"0.62.9", "windows"}, AttachIntent::Take, true},
        {"viewer not listed", windows_control(), {"0.62.9", "windows"}, AttachIntent::Viewer, false},
        {"exactly the minimum", windows_control(), {"0.63.0", "windows"}, AttachIntent::Control, false},
        {"above the minimum", windows_control(), {"1.0.0", "windows"}, AttachIntent::Control, false},
        {"numeric per part", windows_control("0.10.0"), {"0.9.0", "windows"}, AttachIntent::Control, true},
        {"patch decides last", windows_control("0.63.1"), {"0.63.0", "windows"}, AttachIntent::Control, true},
        {"platform is case-sensitive",
         windows_control(),
         {"0.62.9", "Windows"},
         AttachIntent::Control,
         false},
        {"other platform", windows_control(), {"0.62.9", "linux"}, AttachIntent::Control, false},
        {"take alone never applies",
         {"9.0.0", {"linux"}, {AttachIntent::Take}, "r"},
         {"0.1.0", "linux"},
         AttachIntent::Take,
         false},
        {"no platforms",
         {"9.0.0", {}, {AttachIntent::Control}, "r"},
         {"0.1.0", "linux"},
         AttachIntent::Control,
         false},
        {"no roles", {"9.0.0", {"linux"}, {}, "r"}, {"0.1.0", "linux"}, AttachIntent::Control, false},
        {"empty reason",
         {"9.0.0", {"linux"}, {AttachIntent::Control}, ""},
         {"0.1.0", "linux"},
         AttachIntent::Control,
         false},
        {"blank reason",
         {"9.0.0", {"linux"}, {AttachIntent::Control}, " \t\u3000\n"},
         {"0.1.0", "linux"},
         AttachIntent::Control,
         false},
        {"minimum does not parse",
         windows_control("1.0"),
         {"0.1.0", "windows"},
         AttachIntent::Control,
         false},
        {"beta minimum does not parse",
         windows_control("1.0.0-beta"),
         {"0.1.0", "windows"},
         AttachIntent::Control,
         false},
        {"client version does not parse",
         windows_control(),
         {"v0.1.0", "windows"},
         AttachIntent::Control,
         false},
        {"viewer listed",
         {"0.63.0", {"linux", "macos"}, {AttachIntent::Viewer}, "r"},
         {"0.62.0", "linux"},
         AttachIntent::Viewer,
         true},
    };
    // A version that does not parse, the policy's or the client's, makes the policy not apply; it
    // is never taken as a very old one. The row's name is printed because the rows share this one
    // expectation.
    for (const auto& c : cases)
        EXPECT_EQ(client_policy_applies(c.policy, c.client, c.role), c.applies) << c.name;
}

// A lone 0 is a valid part, but a leading zero, sign, space, prefix or suffix refuses the whole
// text.
TEST(ClientPolicy, VersionsAreThreePlainDecimalNumbers) {
    // Each part is bounded by 64 bits: 18446744073709551615 is the largest value accepted, and one
    // more is refused rather than wrapped round to 0.
    const std::pair<const char*, std::optional<ClientVersion>> cases[] = {
        {"0.70.0", ClientVersion{0, 70, 0}},
        {"10.0.18446744073709551615", ClientVersion{10, 0, 18446744073709551615u}},
        {"0.0.0", ClientVersion{0, 0, 0}},
        {"0.70", std::nullopt},
        {"0.70.0.1", std::nullopt},
        {"0.070.0", std::nullopt},
        {"00.1.0", std::nullopt},
        {"v0.70.0", std::nullopt},
        {"0.70.0-rc1", std::nullopt},
        {" 0.70.0", std::nullopt},
        {"0.70.0 ", std::nullopt},
        {"0..0", std::nullopt},
        {"0.70.", std::nullopt},
        {".0.70", std::nullopt},
        {"+1.0.0", std::nullopt},
        {"0.0.18446744073709551616", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, version] : cases)
        EXPECT_EQ(client_version_parse(text), version) << text;
    // Both texts must parse, since the optionals are dereferenced unchecked. The order is decided
    // by 9 < 10 in the middle part.
    EXPECT_LT(*client_version_parse("0.9.0"), *client_version_parse("0.10.0"));
}

// The version passes through unchanged and the platform is the lowercase name that policies list.
// Policies match platforms by exact case, so another spelling here would leave a linux policy
// without effect. The expectation holds only for a Linux build.
TEST(ClientPolicy, ThisBuildNamesItselfLinux) {
    EXPECT_EQ(attach_client_identity("0.70.0"), (AttachClientIdentity{"0.70.0", "linux"}));
}

}  // namespace
}  // namespace vyn::net::attach
