/*
 * Feeds a table of update settings to adapter_install_decision and compares the debug text of each
 * result with the expected one. update_of fills the four fields the cases vary, so each row reads
 * as avenue, self-verification, command and key. Nothing is installed or written.
 */
#include "vyn/cli/handlers/adapter/install_decision.hpp"

#include <gtest/gtest.h>

#include "vyn/proto/identity.hpp"

namespace vyn::cli::install_decision_test {

using runtime::manifest::Update;
using runtime::manifest::UpdateAvenue;

Update update_of(UpdateAvenue avenue, bool self_verifies, std::optional<std::string> command,
                 std::optional<std::string> signing_key) {
    Update u;
    u.avenue = avenue;
    u.self_verifies = self_verifies;
    u.command = std::move(command);
    u.signing_key = std::move(signing_key);
    return u;
}

TEST(AdapterInstallDecision, EachAvenueDecidesFromItsOwnKeys) {
    // A freshly generated key has valid hex and length, so rows using it get past the key checks.
    const std::string good_key = proto::public_key_hex(proto::signing_key_public(proto::signing_key_generate()));
    struct Case {
        Update update;
        std::string want;
    };
    // Settings foreign to an avenue must not sway it: a valid key doesn't rescue a delegated
    // update without a command, and GhRelease never reports its malformed key `abc`.
    const Case cases[] = {
        {update_of(UpdateAvenue::Delegated, true, "install.sh {adapter_dir} \"x\"", std::nullopt),
         R"(Delegate("install.sh {adapter_dir} \"x\""))"},
        {update_of(UpdateAvenue::Delegated, true, std::nullopt, good_key), "Skipped(DelegatedMissingCommand)"},
        {update_of(UpdateAvenue::Delegated, false, "install.sh", std::nullopt), "Skipped(UnverifiableDelegated)"},
        {update_of(UpdateAvenue::FilePull, true, "install.sh", std::nullopt), "Skipped(FilePullMissingKey)"},
        {update_of(UpdateAvenue::FilePull, false, std::nullopt, "abc"),
         R"(Rejected(Malformed("hex length 3 is odd")))"},
        {update_of(UpdateAvenue::FilePull, false, std::nullopt, std::string(62, 'a')),
         R"(Rejected(Malformed("public key is 31 bytes, want 32")))"},
        {update_of(UpdateAvenue::FilePull, false, std::nullopt, good_key), "Skipped(NoPayload)"},
        {update_of(UpdateAvenue::GhRelease, true, "install.sh", "abc"), "Skipped(GhReleaseManaged)"},
    };
    for (const auto& c : cases) EXPECT_EQ(adapter_install_decision(c.update).debug(), c.want);
}

}  // namespace vyn::cli::install_decision_test
