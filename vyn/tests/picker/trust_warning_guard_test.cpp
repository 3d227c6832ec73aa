// Who may change a trust warning: every action against every elevation
// state, and the refusal that names the action typed.
#include <gtest/gtest.h>

#include "vyn/cli/picker/trust_warning_guard.hpp"

namespace vyn::cli::trust_warning_guard_test {
namespace {

TEST(TrustWarningGuard, OnlyAKnownElevationMayChangeIt) {
    using E = ElevationStatus;
    using V = TrustWarningVerb;
    struct Case {
        V verb;
        E elevation;
        bool refused;
    };
    const std::vector<Case> cases = {
        {V::Show, E::Elevated, false},  {V::Show, E::NotElevated, false}, {V::Show, E::Unknown, false},
        {V::Set, E::Elevated, false},   {V::Set, E::NotElevated, true},   {V::Set, E::Unknown, true},
        {V::Reset, E::Elevated, false}, {V::Reset, E::NotElevated, true}, {V::Reset, E::Unknown, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trust_warning_change_refused(c.verb, c.elevation), c.refused)
            << trust_warning_action_word(c.verb) << " " << static_cast<int>(c.elevation);
}

TEST(TrustWarningGuard, TheRefusalNamesTheOwnerAndTheActionTyped) {
    const std::string text = trust_warning_elevation_message(TrustWarningVerb::Reset, "ops");
    EXPECT_TRUE(
        text.starts_with("ELEVATION_REQUIRED: changing ops's trust warning needs an elevated process"));
    EXPECT_TRUE(text.ends_with("Re-run elevated:\n  vyn endpoint trust-warning reset --owner ops \u2026"))
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(
        trust_warning_elevation_message(TrustWarningVerb::Set, "ops").find("trust-warning set --owner ops"),
        std::string::npos);
}

}  // namespace
}  // namespace vyn::cli::trust_warning_guard_test
