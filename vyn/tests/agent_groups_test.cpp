// Command lines of the grant, knock, notif, seal and shell groups and the
// action records they yield, or the exit code 2 that refuses them.
#include "group_test_support.hpp"

namespace vyn::cli {
namespace {

using namespace vyn::cli::testing;

GrantAction grant(const Words& w) {
    return command_of<command::Grant>(w).action;
}
KnockAction knock(const Words& w) {
    auto k = command_of<command::Knock>(w);
    if (!k.action) ADD_FAILURE() << ::testing::PrintToString(w) << " has no knock action";
    return k.action.value_or(KnockAction{});
}
NotifAction notif(const Words& w) {
    return command_of<command::Notif>(w).action;
}
SealAction seal(const Words& w) {
    return command_of<command::Seal>(w).action;
}
ShellAction shell(const Words& w) {
    return command_of<command::Shell>(w).action;
}

TEST(GrantGroup, RecordsAsTyped) {
    using namespace grant_action;
    const std::vector<std::pair<Words, GrantAction>> cases{
        {{"grant", "add", "spawn-shell", "builder"}, Add{"spawn-shell", "builder", std::nullopt}},
        {{"grant", "add", "spawn-shell", "builder", "--qualifier", "shell-a"},
         Add{"spawn-shell", "builder", "shell-a"}},
        {{"grant", "add", "--qualifier", "shell-a", "spawn-shell", "builder"},
         Add{"spawn-shell", "builder", "shell-a"}},
        {{"grant", "add", "remote-exec", "builder"}, Add{"remote-exec", "builder", std::nullopt}},
        {{"grant", "revoke", "spawn-shell", "builder"}, Revoke{"spawn-shell", "builder", std::nullopt}},
        {{"grant", "list"}, List{std::nullopt}},
        {{"grant", "list", "builder"}, List{"builder"}},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(grant(words), expected) << ::testing::PrintToString(words);
    expect_refused({
        {{"grant", "add", "spawn-shell"}, Kind::MissingRequiredArgument},
        {{"grant", "revoke"}, Kind::MissingRequiredArgument},
        {{"grant", "list", "a", "b"}, Kind::UnknownArgument},
        {{"grant", "add", "c", "a", "--qualifier"}, Kind::MissingValue},
        {{"grant", "add", "c", "a", "--force"}, Kind::UnknownArgument},
        {{"grant", "show"}, Kind::InvalidSubcommand},
    });
}

TEST(KnockGroup, RecordsAsTyped) {
    using namespace knock_action;
    const std::vector<std::pair<Words, KnockAction>> cases{
        {{"knock", "send", "builder"}, Send{"builder", std::nullopt, std::nullopt, false, false}},
        {{"knock", "send", "builder", "--send-only", "--send-receive"},
         Send{"builder", std::nullopt, std::nullopt, true, true}},
        {{"knock", "send", "builder", "--for", "scout", "--surfaces", "msg,wake", "--send-only"},
         Send{"builder", "msg,wake", "scout", true, false}},
        // A subcommand name wins over the bare target.
        {{"knock", "send", "list"}, Send{"list", std::nullopt, std::nullopt, false, false}},
        {{"knock", "list"}, List{std::nullopt, false}},
        {{"knock", "list", "--for", "scout"}, List{"scout", false}},
        {{"knock", "approve", "k1", "--approve-requested"},
         Approve{"k1", std::nullopt, true, false, std::nullopt}},
        {{"knock", "approve", "k1", "--surfaces", "MSG,Web", "--admit-node", "--monic", "a friend"},
         Approve{"k1", "MSG,Web", false, true, "a friend"}},
        {{"knock", "deny", "k1"}, Deny{"k1"}},
        {{"knock", "new-code"}, NewCode{std::nullopt, false, false, {}, std::nullopt}},
        {{"knock", "new-code", "--subnet", "a,b", "--subnet", "c", "--surfaces", "ALL", "--for-node",
          "--admit-node"},
         NewCode{"ALL", true, true, {"a", "b", "c"}, std::nullopt}},
        {{"knock", "redeem", "ABCD-1234", "--send-receive"}, Redeem{"ABCD-1234", false, true}},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(knock(words), expected) << ::testing::PrintToString(words);

    // `knock list` declares its own --json, which wins over the root's.
    auto own = parse_cli({"knock", "list", "--json"});
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->json);
    EXPECT_EQ(std::get<command::Knock>(*own->command).action, KnockAction(List{std::nullopt, true}));

    expect_refused({
        {{"knock", "deny"}, Kind::MissingRequiredArgument},
        {{"knock", "send"}, Kind::MissingRequiredArgument},
        {{"knock", "approve"}, Kind::MissingRequiredArgument},
        {{"knock", "redeem"}, Kind::MissingRequiredArgument},
        {{"knock", "approve", "k1", "--approve-requested", "--surfaces", "MSG"}, Kind::ArgumentConflict},
        {{"knock", "approve", "k1", "--surfaces", "MSG", "--approve-requested"}, Kind::ArgumentConflict},
        {{"knock", "deny", "k1", "k2"}, Kind::UnknownArgument},
        {{"knock", "new-code", "--monic"}, Kind::MissingValue},
        {{"knock", "redeem", "c", "--for", "x"}, Kind::UnknownArgument},
    });
}

TEST(KnockGroup, RedeemCodeIsNeverEchoed) {
    // The code, and a stray word that may be one, stay out of every report.
    for (const Words& words : {Words{"knock", "redeem", "SECRET-CODE-1", "SECRET-CODE-2"},
                               Words{"knock", "redeem", "SECRET-CODE-1", "--send-only=SECRET-CODE-2"},
                               Words{"knock", "redeem", "SECRET-CODE-1", "--bogus"},
                               Words{"knock", "redeem", std::string("SECRET-\xff")}}) {
        auto cli = parse_cli(words);
        ASSERT_FALSE(cli) << ::testing::PrintToString(words);
        EXPECT_EQ(cli.error().exit_code(), 2);
        EXPECT_EQ(cli.error().report().find("SECRET"), std::string::npos) << cli.error().report();
    }
}

TEST(NotifGroup, RecordsAsTyped) {
    using namespace notif_action;
    EXPECT_EQ(notif({"notif", "list"}), NotifAction(List{std::nullopt}));
    EXPECT_EQ(notif({"notif", "list", "--subnet", "lab"}), NotifAction(List{"lab"}));
    EXPECT_EQ(notif({"notif", "dismiss", "x7k2"}), NotifAction(Dismiss{"x7k2"}));
    expect_refused({
        {{"notif", "dismiss"}, Kind::MissingRequiredArgument},
        {{"notif", "dismiss", "a", "b"}, Kind::UnknownArgument},
        {{"notif", "list", "lab"}, Kind::UnknownArgument},
        {{"notif", "list", "--subnet"}, Kind::MissingValue},
        {{"notif", "ack", "x"}, Kind::InvalidSubcommand},
    });
}

TEST(SealGroup, RecordsAndTheHiddenFlag) {
    using namespace seal_action;
    EXPECT_EQ(seal({"seal", "mint"}), SealAction(Mint{std::nullopt, std::nullopt, false}));
    EXPECT_EQ(seal({"seal", "mint", "--minter", "builder", "--subnet", "lab", "--from-shortform"}),
              SealAction(Mint{"builder", "lab", true}));
    EXPECT_EQ(seal({"seal", "enroll-authenticator", "--subnet", "lab"}),
              SealAction(EnrollAuthenticator{std::nullopt, "lab"}));
    expect_refused({
        {{"seal", "mint", "some-text"}, Kind::UnknownArgument},
        {{"seal", "mint", "--from-shortform=yes"}, Kind::NoValueExpected},
        {{"seal", "mint", "--endpoint", "x"}, Kind::UnknownArgument},
        {{"seal", "enroll-authenticator", "--minter", "x"}, Kind::UnknownArgument},
        {{"seal", "mint", "--subnet"}, Kind::MissingValue},
        {{"seal", "verify"}, Kind::InvalidSubcommand},
    });
    for (const Words& words : {Words{"seal", "mint", "-h"}, Words{"seal", "mint", "--help"}}) {
        auto help = parse_cli(words);
        ASSERT_FALSE(help);
        EXPECT_EQ(help.error().kind, Kind::DisplayHelp);
        EXPECT_NE(help.error().message.find("--minter"), std::string::npos);
        EXPECT_EQ(help.error().message.find("from-shortform"), std::string::npos);
    }
}

TEST(ShellGroup, RecordsAsTyped) {
    using namespace shell_action;
    const std::vector<std::pair<Words, ShellAction>> cases{
        {{"shell", "spawn", "myshell"}, Spawn{"myshell", std::nullopt, std::nullopt}},
        {{"shell", "spawn", "myshell", "--alias", "lab-pad", "--owner", "builder"},
         Spawn{"myshell", "lab-pad", "builder"}},
        {{"shell", "list"}, List{std::nullopt}},
        {{"shell", "teardown", "myshell-1"}, Teardown{"myshell-1", std::nullopt}},
        {{"shell", "rename", "myshell-1", "pad"}, Rename{"myshell-1", "pad", std::nullopt}},
        {{"shell", "cmd", "myshell-1"}, Cmd{"myshell-1", {}, std::nullopt}},
        {{"shell", "cmd", "myshell-1", "--owner", "builder", "press", "A", "--hold"},
         Cmd{"myshell-1", {"press", "A", "--hold"}, "builder"}},
        {{"shell", "cmd", "x", "press", "--owner", "builder"},
         Cmd{"x", {"press", "--owner", "builder"}, std::nullopt}},
        {{"shell", "drive", "myshell-1", "--type", "pointer", "move-left"},
         Drive{"myshell-1", "pointer", "move-left", std::nullopt}},
        {{"shell", "tunnel", "myshell-1", "sideways"}, Tunnel{"myshell-1", "sideways", std::nullopt}},
        {{"shell", "send", "myshell-1"}, Send{"myshell-1", std::nullopt, std::nullopt, std::nullopt}},
        {{"shell", "send", "myshell-1", "hello", "--file", "../a b.bin"},
         Send{"myshell-1", "hello", std::filesystem::path("../a b.bin"), std::nullopt}},
        {{"shell", "relink", "myshell-1"}, Relink{"myshell-1", std::nullopt, false}},
        {{"shell", "relink", "myshell-1", "--force"}, Relink{"myshell-1", std::nullopt, true}},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(shell(words), expected) << ::testing::PrintToString(words);
    expect_refused({
        {{"shell", "spawn"}, Kind::MissingRequiredArgument},
        {{"shell", "rename", "myshell-1"}, Kind::MissingRequiredArgument},
        {{"shell", "drive", "myshell-1", "move-left"}, Kind::MissingRequiredArgument},
        {{"shell", "drive", "myshell-1", "--type", "pointer"}, Kind::MissingRequiredArgument},
        {{"shell", "tunnel", "myshell-1"}, Kind::MissingRequiredArgument},
        {{"shell", "teardown"}, Kind::MissingRequiredArgument},
        {{"shell", "relink", "x", "--force=yes"}, Kind::NoValueExpected},
        {{"shell", "list", "x"}, Kind::UnknownArgument},
        {{"shell", "send", "x", "t", "u"}, Kind::UnknownArgument},
        {{"shell", "send", "x", "--file", ""}, Kind::ValueValidation},
        {{"shell", "wake", "x"}, Kind::InvalidSubcommand},
    });
}

TEST(GroupNameTests, ExactNamesOnly) {
    for (auto n : {"add", "revoke", "list"})
        EXPECT_TRUE(grant_action::table.has(n));
    for (auto n : {"list", "dismiss"})
        EXPECT_TRUE(notif_action::table.has(n));
    for (auto n : {"mint", "enroll-authenticator"})
        EXPECT_TRUE(seal_action::table.has(n));
    for (auto n : {"spawn", "list", "teardown", "rename", "cmd", "drive", "tunnel", "send", "relink"})
        EXPECT_TRUE(shell_action::table.has(n));
    EXPECT_FALSE(grant_action::table.has("Add"));
    EXPECT_FALSE(notif_action::table.has(""));
    EXPECT_FALSE(seal_action::table.has("describe"));
    EXPECT_FALSE(shell_action::table.has("help"));
}

TEST(GroupConversions, ReportDefinitionDrift) {
    Matches none;
    EXPECT_EQ(grant_action::table.read(none).error().message,
              "a subcommand is required but one was not provided");
    EXPECT_EQ(shell_action::table.read(none).error().kind, Kind::MissingSubcommand);
    Matches other = chose("frob");
    EXPECT_EQ(seal_action::table.read(other).error().message, "the subcommand 'frob' wasn't recognized");
    Matches bare_add = chose("add");
    EXPECT_EQ(grant_action::table.read(bare_add).error().message,
              "the following required argument was not provided: capability");
}

}  // namespace
}  // namespace vyn::cli
