// Command lines of the node, subnet, update and adapter groups and the
// action records they yield, or the exit code 2 that refuses them; the
// subcommand-name tests and the docs reading.
#include "group_test_support.hpp"

namespace vyn::cli::node_groups_test {
namespace {

using namespace vyn::cli::testing;

std::optional<NodeAction> node(const Words& w) {
    return command_of<command::Node>(w).action;
}
std::optional<SubnetAction> subnet(const Words& w) {
    return command_of<command::Subnet>(w).action;
}
std::optional<UpdateAction> update(const Words& w) {
    return command_of<command::Update>(w).action;
}
AdapterAction adapter(const Words& w) {
    return command_of<command::Adapter>(w).action;
}

std::string help_of(const Words& words) {
    auto cli = parse_cli(words);
    EXPECT_FALSE(cli) << ::testing::PrintToString(words);
    if (cli) return {};
    EXPECT_EQ(cli.error().exit_code(), 0) << cli.error().message;
    return cli.error().message;
}

TEST(NodeGroup, RecordsUnderBothSpellings) {
    namespace na = node_action;
    const std::vector<std::pair<Words, NodeAction>> cases{
        {{"run"}, na::Run{false}},
        {{"run", "--detached"}, na::Run{true}},
        {{"start"}, na::Start{}},
        {{"stop"}, na::Stop{false}},
        {{"stop", "--force"}, na::Stop{true}},
        {{"status"}, na::Status{}},
        {{"access"}, na::Access{std::nullopt}},
        {{"refresh"}, na::Refresh{}},
        {{"brain"}, na::Brain{0, "cold"}},
        {{"brain", "--generation", "3", "--start-reason", "crash"}, na::Brain{3, "crash"}},
        {{"brain", "--start-reason", "sideways"}, na::Brain{0, "sideways"}},
        {{"brain", "--generation", "18446744073709551615"}, na::Brain{18446744073709551615ULL, "cold"}},
    };
    for (const auto& [tail, expected] : cases)
        for (std::string spelling : {"node", "daemon"}) {
            Words words{spelling};
            words.insert(words.end(), tail.begin(), tail.end());
            EXPECT_EQ(node(words), expected) << ::testing::PrintToString(words);
        }
    EXPECT_FALSE(node({"node"}));
    auto json = parse_cli({"daemon", "status", "--json"});
    ASSERT_TRUE(json);
    EXPECT_TRUE(json->json);

    expect_refused({
        {{"node", "brain", "--generation", "-1"}, Kind::MissingValue},
        {{"node", "brain", "--generation=-1"}, Kind::ValueValidation},
        {{"node", "brain", "--generation", "18446744073709551616"}, Kind::ValueValidation},
        {{"node", "brain", "--generation", "x"}, Kind::ValueValidation},
        {{"node", "start", "now"}, Kind::UnknownArgument},
        {{"node", "status", "x"}, Kind::UnknownArgument},
        {{"node", "refresh", "x"}, Kind::UnknownArgument},
        {{"node", "stop", "--force=1"}, Kind::NoValueExpected},
        {{"node", "restart"}, Kind::InvalidSubcommand},
        {{"node", "access", "allow", "--node", "n", "--endpoint", "e"}, Kind::ArgumentConflict},
        {{"node", "access", "deny", "--any-of", "s", "--node", "n"}, Kind::ArgumentConflict},
    });
}

TEST(NodeGroup, AccessRuleEdits) {
    using namespace node_access_action;
    auto access = [](const Words& w) {
        auto a = node(w);
        EXPECT_TRUE(a && std::holds_alternative<node_action::Access>(*a)) << ::testing::PrintToString(w);
        return a ? std::get<node_action::Access>(*a).action : std::nullopt;
    };
    RuleFields f;
    f.for_endpoint = "ep";
    f.surfaces = "MSG";
    f.subject_node = "self";
    f.origin = "agent";
    EXPECT_EQ(access({"node", "access", "allow", "--for", "ep", "--surfaces", "MSG", "--node", "self",
                      "--origin", "agent"}),
              NodeAccessAction(Allow{f}));
    RuleFields g;
    g.any_of = "lab";
    EXPECT_EQ(access({"daemon", "access", "remove", "--any-of", "lab"}), NodeAccessAction(Remove{g}));
    EXPECT_EQ(access({"node", "access", "deny"}), NodeAccessAction(Deny{}));
    for (const char* action : {"allow", "deny", "remove"})
        EXPECT_TRUE(node_access_action::table.has(action)) << action;
    for (const char* other : {"Allow", "revoke", "open", ""})
        EXPECT_FALSE(node_access_action::table.has(other)) << other;
}

TEST(NodeGroup, AccessVerbsUnderEitherSpellingAndTheirHelp) {
    using namespace node_access_action;
    const std::vector<std::string> tail{"access", "remove", "--for", "e", "--node", "self"};
    Words by_node{"node"}, by_daemon{"daemon"};
    by_node.insert(by_node.end(), tail.begin(), tail.end());
    by_daemon.insert(by_daemon.end(), tail.begin(), tail.end());
    Remove expected;
    expected.for_endpoint = "e";
    expected.subject_node = "self";
    EXPECT_EQ(node(by_node), NodeAction(node_action::Access{DaemonAccessCmd(expected)}));
    EXPECT_EQ(node(by_daemon), node(by_node));

    // Values pass as typed, commas and case included.
    Allow listed;
    listed.surfaces = "msg,Wake,";
    listed.origin = "robot";
    EXPECT_EQ(node({"node", "access", "allow", "--surfaces", "msg,Wake,", "--origin", "robot"}),
              NodeAction(node_action::Access{DaemonAccessCmd(listed)}));

    auto conflict = parse_cli({"node", "access", "allow", "--endpoint", "a", "--any-of", "s"});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, Kind::ArgumentConflict);
    EXPECT_EQ(conflict.error().exit_code(), 2);
    EXPECT_NE(conflict.error().message.find("--endpoint <ID>"), std::string::npos)
        << conflict.error().message;
    EXPECT_NE(conflict.error().message.find("--any-of <SUBNET>"), std::string::npos)
        << conflict.error().message;

    // Only allow explains --for; deny and remove list it bare.
    const std::string allow_help = help_of({"node", "access", "allow", "--help"});
    EXPECT_NE(
        allow_help.find("      --for <ENDPOINT>\n          Edit this endpoint's own rules instead of the "
                        "node-wide tier\n"),
        std::string::npos)
        << allow_help;
    EXPECT_NE(allow_help.find("NOT a whitelist and NOT a mode change"), std::string::npos);
    for (const char* verb : {"deny", "remove"}) {
        const std::string help = help_of({"node", "access", verb, "--help"});
        EXPECT_NE(help.find("      --for <ENDPOINT>\n\n"), std::string::npos) << help;
    }
    const std::string verbs = help_of({"node", "access", "-h"});
    for (const char* summary : {"Add an ALLOW rule node-wide, or on one endpoint's chain with `--for`\n",
                                "Refuse a subject node-wide, or for one endpoint with `--for`\n",
                                "Remove a rule by restating it — node-wide, or for one endpoint\n"})
        EXPECT_NE(verbs.find(summary), std::string::npos) << summary;
}

TEST(NodeGroup, HiddenItemsStayOutOfHelp) {
    const std::string node_help = help_of({"node", "--help"});
    for (auto shown : {"run", "start", "stop", "status", "access", "refresh"})
        EXPECT_NE(node_help.find("\n  " + std::string(shown) + " "), std::string::npos) << shown;
    EXPECT_EQ(node_help.find("brain"), std::string::npos);
    EXPECT_EQ(help_of({"node", "-h"}).find("brain"), std::string::npos);
    EXPECT_EQ(help_of({"daemon", "run", "--help"}).find("--detached"), std::string::npos);
    EXPECT_EQ(help_of({"node", "run", "-h"}).find("--detached"), std::string::npos);
    EXPECT_NE(help_of({"node", "brain", "-h"}).find("--generation <GENERATION>"), std::string::npos);
}

TEST(SubnetGroup, RecordsAsTyped) {
    using namespace subnet_action;
    const std::vector<std::pair<Words, SubnetAction>> cases{
        {{"subnet", "status"}, Status{std::nullopt, false}},
        {{"subnet", "status", "lab", "--nodes"}, Status{"lab", true}},
        {{"subnet", "create", "home"}, Create{"home", false, false}},
        {{"subnet", "create", "home", "--open"}, Create{"home", true, false}},
        {{"subnet", "create", "home", "--closed"}, Create{"home", false, true}},
        {{"subnet", "show-code"}, ShowCode{std::nullopt}},
        {{"subnet", "join"}, Join{std::nullopt, std::nullopt, false}},
        {{"subnet", "join", "lab", "--code", "123456", "--verbose"}, Join{"lab", "123456", true}},
        {{"subnet", "leave", "lab"}, Leave{"lab"}},
        {{"subnet", "prune", "3f9a"}, Prune{"3f9a"}},
        {{"subnet", "revoke", "a", "b", "c", "--force-rotate-seed"}, Revoke{{"a", "b", "c"}, true}},
        {{"subnet", "revoke", "--force-rotate-seed", "a", "b"}, Revoke{{"a", "b"}, true}},
        {{"subnet", "detach", "lab", "--save"}, Detach{"lab", true}},
        {{"subnet", "attach", "lab"}, Attach{"lab", false}},
        {{"subnet", "notify"}, Notify{std::nullopt, std::nullopt, std::nullopt}},
        {{"subnet", "notify", "disk full", "--target", "lab", "--from", "ops"},
         Notify{"disk full", "lab", "ops"}},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(subnet(words), expected) << ::testing::PrintToString(words);
    EXPECT_FALSE(subnet({"subnet"}));
    expect_refused({
        {{"subnet", "create", "x", "--open", "--closed"}, Kind::ArgumentConflict},
        {{"subnet", "create"}, Kind::MissingRequiredArgument},
        {{"subnet", "leave"}, Kind::MissingRequiredArgument},
        {{"subnet", "prune"}, Kind::MissingRequiredArgument},
        {{"subnet", "detach"}, Kind::MissingRequiredArgument},
        {{"subnet", "attach"}, Kind::MissingRequiredArgument},
        {{"subnet", "revoke"}, Kind::MissingRequiredArgument},
        {{"subnet", "revoke", "--force-rotate-seed"}, Kind::MissingRequiredArgument},
        {{"subnet", "status", "--subnet", "lab"}, Kind::UnknownArgument},
        {{"subnet", "show_code"}, Kind::InvalidSubcommand},
    });
    EXPECT_NE(help_of({"subnet", "revoke", "-h"}).find("<NODES>..."), std::string::npos);
}

TEST(SubnetGroup, PairingCodeIsNeverEchoed) {
    for (const Words& words : {Words{"subnet", "join", "lab", "987654"},
                               Words{"subnet", "join", "lab", "--code", "987654", "--code", "987654"},
                               Words{"subnet", "join", "lab", "--code", "987654", "--verbose=987654"},
                               Words{"subnet", "join", "lab", "--code", std::string("9876\xff")}}) {
        auto cli = parse_cli(words);
        ASSERT_FALSE(cli) << ::testing::PrintToString(words);
        EXPECT_EQ(cli.error().exit_code(), 2);
        EXPECT_EQ(cli.error().report().find("9876"), std::string::npos) << cli.error().report();
    }
}

TEST(UpdateGroup, RecordsAndTheOwnFlagsExclusion) {
    using namespace update_action;
    const std::vector<std::pair<Words, UpdateAction>> cases{
        {{"update", "apply"}, Apply{false}},
        {{"update", "apply", "--finish"}, Apply{true}},
        {{"update", "fetch"}, Fetch{std::nullopt, std::nullopt, false}},
        {{"update", "fetch", "--channel", "beta", "--tag", "v0.3.1", "--apply"},
         Fetch{"beta", "v0.3.1", true}},
        {{"update", "adapters"}, Adapters{std::nullopt, false}},
        {{"update", "adapters", "pilot-vyn,other"}, Adapters{"pilot-vyn,other", false}},
        {{"update", "adapters", "--allow-unsigned"}, Adapters{std::nullopt, true}},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(update(words), expected) << ::testing::PrintToString(words);
    expect_refused({
        {{"update", "adapters", "a", "b"}, Kind::UnknownArgument},
        {{"update", "--restart", "apply"}, Kind::UnknownArgument},
        {{"update", "apply", "--core-only"}, Kind::UnknownArgument},
        {{"update", "apply", "-c"}, Kind::UnknownArgument},
        {{"update", "fetch", "--tag"}, Kind::MissingValue},
    });
}

TEST(AdapterGroup, RecordsAsTyped) {
    using namespace adapter_action;
    const std::vector<std::pair<Words, AdapterAction>> cases{
        {{"adapter", "add"}, Add{}},
        {{"adapter", "add", "./pilot", "--tag", "v1"},
         Add{"./pilot", std::nullopt, std::nullopt, "v1", std::nullopt, false, false, std::nullopt, false}},
        {{"adapter", "add", "--release", "me/repo", "--asset", "a.vyn", "--gh"},
         Add{std::nullopt, std::nullopt, "me/repo", std::nullopt, "a.vyn", true, false, std::nullopt, false}},
        {{"adapter", "add", "--release", "me/repo", "--signing-key", "ab12"},
         Add{std::nullopt, std::nullopt, "me/repo", std::nullopt, std::nullopt, false, false, "ab12", false}},
        {{"adapter", "add", "--release", "me/repo", "--allow-unsigned"},
         Add{std::nullopt, std::nullopt, "me/repo", std::nullopt, std::nullopt, false, false, std::nullopt, true}},
        {{"adapter", "add", "--github", "me/repo", "--https"},
         Add{std::nullopt, "me/repo", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt, false}},
        {{"adapter", "remove", "pilot", "--force"}, Remove{"pilot", true}},
        {{"adapter", "list"}, List{}},
        {{"adapter", "version", "pilot:fast"}, Version{"pilot:fast"}},
        {{"adapter", "hints", "pilot"}, Hints{"pilot"}},
        {{"adapter", "create-profile", "pilot", "fast", "--from", "o.toml"},
         CreateProfile{"pilot", "fast", "o.toml"}},
        {{"adapter", "delete-profile", "pilot", "fast"}, DeleteProfile{"pilot", "fast"}},
        {{"adapter", "get-string", "pilot", "hook.ctx"}, GetString{"pilot", "hook.ctx"}},
        {{"adapter", "digest-proof", "pilot", "--sample", "log.jsonl", "--dir", "build"},
         DigestProof{"pilot", "log.jsonl", std::nullopt, "build", std::nullopt}},
        {{"adapter", "translate-proof", "pilot", "--event", "<EVENT id=\"{id}\"/>", "--session", "s1"},
         TranslateProof{"pilot", "<EVENT id=\"{id}\"/>", "s1", std::nullopt, std::nullopt}},
        {{"adapter", "set-string", "pilot:fast", "hook.ctx", "hello"},
         SetString{"pilot:fast", "hook.ctx", "hello"}},
        {{"adapter", "update"}, Update{std::nullopt, false}},
        {{"adapter", "update", "x,y"}, Update{"x,y", false}},
        {{"adapter", "update", "x", "--allow-unsigned"}, Update{"x", true}},
        {{"adapter", "use", "pilot", "--clear"}, Use{"pilot", true}},
        {{"adapter", "service", "list"}, Service{adapter_service_action::List{}}},
        {{"adapter", "service", "status", "pilot:fast"},
         Service{adapter_service_action::Status{"pilot:fast"}}},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(adapter(words), expected) << ::testing::PrintToString(words);
    expect_refused({
        {{"adapter", "add", "--gh", "--https"}, Kind::ArgumentConflict},
        {{"adapter", "add", "--release", "a/b", "--signing-key", "ab", "--allow-unsigned"}, Kind::ArgumentConflict},
        {{"adapter", "translate-proof", "x"}, Kind::MissingRequiredArgument},
        {{"adapter", "set-string", "a:p", "k"}, Kind::MissingRequiredArgument},
        {{"adapter", "get-string", "a"}, Kind::MissingRequiredArgument},
        {{"adapter", "create-profile", "a"}, Kind::MissingRequiredArgument},
        {{"adapter", "delete-profile", "a"}, Kind::MissingRequiredArgument},
        {{"adapter", "version"}, Kind::MissingRequiredArgument},
        {{"adapter", "hints"}, Kind::MissingRequiredArgument},
        {{"adapter", "remove"}, Kind::MissingRequiredArgument},
        {{"adapter", "use"}, Kind::MissingRequiredArgument},
        {{"adapter", "service", "status"}, Kind::MissingRequiredArgument},
        {{"adapter", "service", "restart"}, Kind::InvalidSubcommand},
        {{"adapter", "update", "x", "y"}, Kind::UnknownArgument},
    });
    for (const Words& bare : {Words{"adapter"}, Words{"adapter", "service"}}) {
        auto cli = parse_cli(bare);
        ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error().kind, Kind::DisplayHelpOnMissing) << ::testing::PrintToString(bare);
    }
}

TEST(SubcommandNameTests, ExactFirstLevelNames) {
    EXPECT_TRUE(subnet_action::table.has("show-code"));
    for (auto no : {"show_code", "Status", ""})
        EXPECT_FALSE(subnet_action::table.has(no)) << no;
    for (auto yes : {"apply", "fetch", "adapters"})
        EXPECT_TRUE(update_action::table.has(yes));
    EXPECT_FALSE(update_action::table.has("update"));
    for (auto yes : {"access", "monic", "trust-warning", "engine-room", "list", "auto-start"})
        EXPECT_TRUE(endpoint_action::table.has(yes)) << yes;
    for (auto no : {"List", "auto_start", "", "ls"})
        EXPECT_FALSE(endpoint_action::table.has(no)) << no;
    EXPECT_FALSE(endpoint_action::table.has("access allow"));
    EXPECT_FALSE(endpoint_action::table.has("run"));
    for (auto yes : {"add", "service", "translate-proof", "use"})
        EXPECT_TRUE(adapter_action::table.has(yes));
    EXPECT_FALSE(adapter_action::table.has("status"));
}

TEST(DocsReading, UrlOrTheTwoRefusals) {
    Matches url = chose("url");
    EXPECT_EQ(docs_action::table.read(url), DocsAction(docs_action::Url{}));
    Matches none;
    auto missing = docs_action::table.read(none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::MissingSubcommand);
    EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");
    Matches other = chose("open");
    auto invalid = docs_action::table.read(other);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, Kind::InvalidSubcommand);
    EXPECT_EQ(invalid.error().message, "the subcommand 'open' wasn't recognized");
}

TEST(GroupConversions, NodeAndAdapterReportDrift) {
    Matches none;
    EXPECT_EQ(node_action::table.read(none).error().message,
              "a subcommand is required but one was not provided");
    Matches other = chose("frob");
    EXPECT_EQ(adapter_action::table.read(other).error().message, "the subcommand 'frob' wasn't recognized");
    // The nodes of revoke are a list: none is the empty list, and the next
    // field is the first one refused.
    Matches bare_revoke = chose("revoke");
    EXPECT_EQ(subnet_action::table.read(bare_revoke).error().message,
              "the following required argument was not provided: force_rotate_seed");
}

}  // namespace
}  // namespace vyn::cli::node_groups_test
