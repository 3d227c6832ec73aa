// `vyn endpoint trust-warning` as outcomes over a temporary home, elevated or
// not; and once through the built binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../binary_home.hpp"
#include "../../run_binary.hpp"
#include "vyn/cli/handlers/endpoint/trust_warning.hpp"
#include "vyn/policy/trustwarn/trustwarn.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::trust_warning_handler_test {
namespace {

using namespace trust_warning_action;

struct TwHome {
    test_support::TempDir dir;
    TrustWarningContext ctx(bool elevated, std::optional<std::string> self = std::nullopt) const {
        return {dir.path, elevated ? ElevationStatus::Elevated : ElevationStatus::NotElevated,
                std::move(self), false};
    }
};

TEST(TrustWarningCommand, AnUnelevatedChangeIsRefusedBeforeAnything) {
    TwHome h;
    ASSERT_TRUE(policy::trustwarn::trust_warning_set(h.dir.path, "a1", "keep me"));
    const std::string head =
        "ELEVATION_REQUIRED: changing a1's trust warning needs an elevated process (run as administrator / "
        "root). ";
    for (const TrustWarningAction& action :
         {TrustWarningAction{Reset{"a1"}}, TrustWarningAction{Set{"   ", "a1"}}}) {
        auto o = trust_warning_command(action, h.ctx(false));
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind(head, 0), 0u) << o.err;
        const char* verb = std::holds_alternative<Set>(action) ? "set" : "reset";
        EXPECT_TRUE(o.err.ends_with(
            fmt::format("Re-run elevated:\n  vyn endpoint trust-warning {} --owner a1 …\n", verb)))
            << o.err;
    }
    EXPECT_EQ(policy::trustwarn::trust_warning_override(h.dir.path, "a1"), "keep me");
    // Show is never gated.
    EXPECT_EQ(trust_warning_command(Show{"a1"}, h.ctx(false)).exit_code, 0);
}

TEST(TrustWarningCommand, ElevatedSetShowResetRoundTrip) {
    TwHome h;
    auto shown = trust_warning_command(Show{"a1"}, h.ctx(false));
    EXPECT_EQ(
        shown.out.rfind("a1 is given the default advisory about strangers:\n\nTRUST WARNING — this message "
                        "is from <the peer who reached you>, who",
                        0),
        0u)
        << shown.out;
    EXPECT_TRUE(
        shown.out.ends_with("Replace the advisory (needs elevation): vyn endpoint trust-warning set "
                            "\"<advisory>\" --owner a1\n"));

    auto set = trust_warning_command(Set{" be careful \n", "a1"}, h.ctx(true));
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out.rfind("a1 is now given this advisory about strangers:\n\n", 0), 0u);
    EXPECT_NE(set.out.find("them.\nbe careful\nOnce you have decided"), std::string::npos) << set.out;
    EXPECT_TRUE(set.out.ends_with("rather than a channel.\n"));

    shown = trust_warning_command(Show{}, h.ctx(false, "a1"));  // the owner is the calling endpoint
    EXPECT_EQ(shown.out.rfind("a1 is given a CUSTOM advisory about strangers:\n", 0), 0u) << shown.out;
    EXPECT_TRUE(shown.out.ends_with(
        "Restore the default (needs elevation): vyn endpoint trust-warning reset --owner a1\n"));

    EXPECT_EQ(trust_warning_command(Reset{"a1"}, h.ctx(true)).out,
              "a1 is back to the default advisory about strangers.\n");
    EXPECT_EQ(trust_warning_command(Reset{"a1"}, h.ctx(true)).out,
              "a1 had no custom advisory — it was already the default.\n");
}

TEST(TrustWarningCommand, RefusalsNameTheOwnerAndWriteNothing) {
    TwHome h;
    auto none = trust_warning_command(Show{}, h.ctx(false));
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(
        none.err,
        "NO_SELF: name whose trust warning this is (--owner <id>) — this shell is not a session with an "
        "endpoint of its own\n");
    auto empty = trust_warning_command(Set{"  ", "a1"}, h.ctx(true));
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.err.rfind("TRUST_WARNING_REFUSED:a1: an override must say something", 0), 0u)
        << empty.err;
    // An invalid owner: show previews the default, set and reset fail with the rule's text.
    EXPECT_EQ(trust_warning_command(Show{"../x"}, h.ctx(false)).exit_code, 0);
    for (const TrustWarningAction& action :
         {TrustWarningAction{Set{"t", "../x"}}, TrustWarningAction{Reset{"../x"}}}) {
        auto o = trust_warning_command(action, h.ctx(true));
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.err.rfind("TRUST_WARNING_FAIL:../x: ", 0), 0u) << o.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(h.dir.path));
}

TEST(TrustWarningCommand, ShowUnderJsonPrintsTheViewRecord) {
    TwHome h;
    auto ctx = h.ctx(false);
    ctx.json = true;
    auto plain = trust_warning_command(Show{"a1"}, ctx);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    auto doc = nlohmann::ordered_json::parse(plain.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"owner", "overridden", "advisory", "sample"}));
    EXPECT_EQ(doc["owner"], "a1");
    EXPECT_EQ(doc["overridden"], false);
    EXPECT_EQ(doc["advisory"], std::string(policy::trustwarn::default_advisory));
    EXPECT_EQ(doc["sample"],
              policy::trustwarn::trust_warning_block(
                  policy::trustwarn::SenderEndpoint{"<the peer who reached you>"}, std::nullopt));
    EXPECT_TRUE(plain.out.starts_with("{\n  \"owner\": \"a1\",\n  \"overridden\": false,\n"));
    EXPECT_TRUE(plain.out.ends_with("\"\n}\n"));

    ASSERT_TRUE(policy::trustwarn::trust_warning_set(h.dir.path, "a1", " be careful \n"));
    doc = nlohmann::ordered_json::parse(trust_warning_command(Show{"a1"}, ctx).out);
    EXPECT_EQ(doc["overridden"], true);
    EXPECT_EQ(doc["advisory"], "be careful");
    EXPECT_NE(doc["sample"].get<std::string>().find("\nbe careful\n"), std::string::npos);
}

TEST(TrustWarningCommand, TheBinaryRunsSetThenShow) {
    test::BinaryHome h;
    auto set = test::run_vyn({"endpoint", "trust-warning", "set", "be careful", "--owner", "a1"});
    // The test may run as root or not: either the change or its refusal.
    if (set.exit_code == 0) {
        auto show = test::run_vyn({"endpoint", "trust-warning", "show", "--owner", "a1"});
        EXPECT_EQ(show.exit_code, 0) << show.err;
        EXPECT_EQ(show.out.rfind("a1 is given a CUSTOM advisory about strangers:\n", 0), 0u) << show.out;
    } else {
        EXPECT_EQ(set.err.rfind("ELEVATION_REQUIRED: changing a1's", 0), 0u) << set.err;
    }
    auto json = test::run_vyn({"--json", "endpoint", "trust-warning", "show", "--owner", "a1"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    auto doc = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(doc["overridden"], set.exit_code == 0);
}

}  // namespace
}  // namespace vyn::cli::trust_warning_handler_test
