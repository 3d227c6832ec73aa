// The bootstrap firewall operations: the opt-out first, the identity check
// next, the platform last, and what this platform (which manages nothing)
// answers.
#include <gtest/gtest.h>

#include "vyn/testing/fixtures.hpp"
#include "vyn/web/firewall/bootstrap_firewall.hpp"

namespace vyn::web {
namespace {

using test_support::ScopedEnv;

// A platform that records which of its operations ran.
struct RecordingPlatform {
    // Names are appended in the order the operations ran, so comparing the whole vector checks
    // order as well as presence.
    std::vector<std::string> calls;
    // The lambdas capture this, so the recorder must outlive the platform it hands out and must
    // not move while that platform is in use.
    BootstrapFirewallPlatform platform() {
        BootstrapFirewallPlatform p;
        p.verify = [this](const std::filesystem::path&, std::uint16_t) -> std::expected<bool, std::string> {
            calls.push_back("verify");
            return true;
        };
        p.reconcile = [this](const std::filesystem::path&, std::uint16_t) -> std::expected<void, std::string> {
            calls.push_back("reconcile");
            return {};
        };
        p.cleanup = [this]() -> std::expected<void, std::string> {
            calls.push_back("cleanup");
            return {};
        };
        p.is_clean = [this]() -> std::expected<bool, std::string> {
            calls.push_back("is_clean");
            return false;
        };
        // Records nothing, so asking for the command text never shows up in calls.
        p.cleanup_command = [] { return std::string("cmd"); };
        return p;
    }
};

TEST(BootstrapFirewall, OptOutThenIdentityThenThePlatform) {
    const std::filesystem::path binder = "/usr/lib/vyn/vyn";
    {
        ScopedEnv opt_out("VYN_INSTALL_NO_FIREWALL", "");
        RecordingPlatform rec;
        const auto p = rec.platform();
        EXPECT_EQ(admission_reconcile(binder, 5470, p).error(), firewall_opt_out_text);
        // The opt-out comes before the arguments are looked at.
        EXPECT_EQ(admission_reconcile("relative", 0, p).error(), firewall_opt_out_text);
        EXPECT_EQ(admission_cleanup(p).error(), firewall_opt_out_text);
        // Checked before the reads below, because the recorder keeps adding to one list: the three
        // refused calls must have left it empty.
        EXPECT_TRUE(rec.calls.empty());
        // Reading still runs.
        EXPECT_EQ(admission_verify(binder, 5470, p), true);
        EXPECT_EQ(admission_is_clean(p), false);
        // Two entries after five calls: the two reads went through, the three refused mutations
        // did not.
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"verify", "is_clean"}));
        EXPECT_EQ(firewall_mutation_disabled(), std::string(firewall_opt_out_text));
    }
    ScopedEnv no_opt_out("VYN_INSTALL_NO_FIREWALL", nullptr);
    EXPECT_EQ(firewall_mutation_disabled(), std::nullopt);
    RecordingPlatform rec;
    const auto p = rec.platform();
    // Each pair breaks the identity in its own way: a bare name, a drive letter with no separator
    // after it (still relative), a good path with port 0, and both parts bad at once.
    for (const auto& [path, port] : std::vector<std::pair<std::filesystem::path, std::uint16_t>>{
             {"vyn", 5470}, {"C:vyn.exe", 5470}, {binder, 0}, {"", 0}}) {
        EXPECT_EQ(admission_verify(path, port, p).error(), firewall_identity_text) << path;
        EXPECT_EQ(admission_reconcile(path, port, p).error(), firewall_identity_text) << path;
    }
    // One recorder serves all four pairs and both operations, so eight refusals in a row reached
    // no platform call.
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(admission_reconcile(binder, 5470, p));
    EXPECT_TRUE(admission_cleanup(p));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"reconcile", "cleanup"}));
    EXPECT_EQ(admission_cleanup_command(p), "cmd");
}

TEST(BootstrapFirewall, ThisPlatformManagesNothing) {
    ScopedEnv no_opt_out("VYN_INSTALL_NO_FIREWALL", nullptr);
    // The real platform instead of the recorder, with arguments that pass the identity check, so
    // the answers below are its own.
    const auto p = bootstrap_firewall_platform();
    EXPECT_EQ(admission_verify("/usr/bin/vyn", 5470, p).error(), firewall_unmanaged_text);
    EXPECT_EQ(admission_reconcile("/usr/bin/vyn", 5470, p).error(), firewall_unmanaged_text);
    EXPECT_EQ(admission_cleanup(p).error(), firewall_unmanaged_text);
    // The one operation here that succeeds: where no rule is managed, none can be left over, while
    // verify, reconcile and cleanup report an error.
    EXPECT_EQ(admission_is_clean(p), true);
    // The identity check still holds here.
    EXPECT_EQ(admission_verify("vyn", 5470, p).error(), firewall_identity_text);
}

}  // namespace
}  // namespace vyn::web
