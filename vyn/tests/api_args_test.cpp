// Command lines of `vyn api` and the `ApiArgs` records they yield, or the
// exit code 2 that refuses them; the extraction's guards against a
// definition that drifted; and the credentials that never reach an error.
#include <set>

#include "group_test_support.hpp"

namespace vyn::cli {
namespace {

using namespace vyn::cli::testing;
using namespace vyn::cli::api_verb;

ApiArgs api(const Words& w) {
    return command_of<command::Api>(w).args;
}

// The verb record of `w`, which must choose the alternative V.
template <class V>
V verb(const Words& w) {
    return alternative<V>(api(w).command, w);
}

AuthFlags token(std::string t) {
    return {std::move(t), std::nullopt};
}
AuthFlags session(std::string s) {
    return {std::nullopt, std::move(s)};
}

TEST(ApiGroup, VerbsInTableOrder) {
    const std::vector<std::string> expected{"seed",
                                            "listen",
                                            "bind",
                                            "bind-shell",
                                            "state",
                                            "echo-gate",
                                            "poll",
                                            "psyche-download",
                                            "worker-start",
                                            "worker-stop",
                                            "worker-poll",
                                            "boundary",
                                            "session-end",
                                            "presence",
                                            "driven-by",
                                            "endpoint-info",
                                            "seal",
                                            "history-log",
                                            "digest-entry",
                                            "emit",
                                            "drive-poll",
                                            "tunnel",
                                            "access-refresh",
                                            "empower",
                                            "access-node-mode",
                                            "access-node-surface-mode",
                                            "capability",
                                            "hint",
                                            "io-events",
                                            "now-signal",
                                            "shutdown",
                                            "owner-shutdown"};
    const auto& names = api_verb::table.names();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), expected);

    const Command root = prepared_cli_command();
    const Command* api_cmd = root.find_subcommand("api");
    ASSERT_NE(api_cmd, nullptr);
    std::vector<std::string> listed;
    for (const Command& c : api_cmd->subcommands)
        if (!c.is_generated_help) listed.push_back(c.name);
    EXPECT_EQ(listed, expected);
    // Rule 1 and 4 of the group: long names only, nothing hidden, no
    // argument relations.
    for (const Command& v : api_cmd->subcommands) {
        EXPECT_FALSE(v.is_hidden) << v.name;
        for (const Arg& a : v.args) {
            EXPECT_EQ(a.short_name, 0) << v.name << " " << a.id;
            EXPECT_FALSE(a.is_hidden || a.is_repeatable || a.is_global) << v.name << " " << a.id;
            EXPECT_TRUE(a.conflict_ids.empty() && a.require_ids.empty() && a.required_unless_ids.empty())
                << v.name << " " << a.id;
            EXPECT_TRUE(a.hidden_long_aliases.empty()) << v.name << " " << a.id;
        }
    }
}

TEST(ApiGroup, BareShowsHelpAndGroupOptionsStandBeforeTheVerb) {
    auto bare = parse_cli({"api"});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind, Kind::DisplayHelpOnMissing);
    EXPECT_EQ(bare.error().exit_code(), 0);
    auto seal = parse_cli({"api", "seal"});
    ASSERT_FALSE(seal);
    EXPECT_EQ(seal.error().kind, Kind::DisplayHelpOnMissing);
    EXPECT_NE(seal.error().message.find("Usage: vyn api seal"), std::string::npos);

    auto a = api({"api", "--adapter", "tool1:dev", "listen", "a1"});
    EXPECT_EQ(a.adapter, "tool1:dev");
    EXPECT_FALSE(a.manifest);
    auto m = api({"api", "--manifest=m.toml", "--adapter", "t", "hint", "--session", "s"});
    EXPECT_EQ(m.manifest, std::filesystem::path("m.toml"));
    EXPECT_EQ(m.adapter, "t");
    EXPECT_EQ(m.command, ApiCommand(Hint{"s"}));
    EXPECT_FALSE(api({"api", "capability"}).adapter);

    // The root's --json stands anywhere, also after every verb; it is the
    // root's, not the group's.
    auto json = parse_cli({"api", "now-signal", "a1", "--session", "s", "--json"});
    ASSERT_TRUE(json) << json.error().message;
    EXPECT_TRUE(json->json);
    auto json_before =
        parse_cli({"--json", "api", "--adapter", "x", "seed", "--pid", "1", "--session-id", "s"});
    ASSERT_TRUE(json_before) << json_before.error().message;
    EXPECT_TRUE(json_before->json);
}

TEST(ApiGroup, RecordsAsTyped) {
    EXPECT_EQ(verb<Seed>({"api", "seed", "--pid", "12", "--session-id", "s1"}), (Seed{12, "s1"}));
    EXPECT_EQ(verb<Seed>({"api", "seed", "--pid", "4294967295", "--session-id", "s1"}).pid, 4294967295u);
    EXPECT_EQ(verb<Seed>({"api", "seed", "--session-id=", "--pid=0"}), (Seed{0, ""}));

    EXPECT_EQ(verb<Listen>({"api", "listen", "a1", "--session-id", "s1"}),
              (Listen{"a1", std::nullopt, false, std::nullopt, "s1"}));
    EXPECT_EQ(verb<Listen>({"api", "listen", "--once", "--parent-pid", "77", "a1", "--subnet", "lab"}),
              (Listen{"a1", 77u, true, "lab", std::nullopt}));

    EXPECT_EQ(verb<Bind>({"api", "bind", "a1"}), (Bind{"a1", std::nullopt, std::nullopt, "live_agent", {}}));
    EXPECT_EQ(
        verb<Bind>({"api", "bind", "a1", "--type", "gateway", "--set-session-id", "s9", "--token", "t"}),
        (Bind{"a1", "s9", std::nullopt, "gateway", token("t")}));

    EXPECT_EQ(verb<Boundary>({"api", "boundary", "clear", "a1", "--to-session-id", "s2"}),
              (Boundary{"clear", "a1", "s2", {}}));
    EXPECT_EQ(verb<SessionEnd>({"api", "session-end", "--erase", "a1"}), (SessionEnd{"a1", true, {}}));
    EXPECT_EQ(verb<Shutdown>({"api", "shutdown", "a1", "--token", "t", "--session-id", "s"}),
              (Shutdown{"a1", {"t", "s"}}));
    EXPECT_EQ(verb<PsycheDownload>({"api", "psyche-download", "a1"}), (PsycheDownload{"a1", {}}));

    EXPECT_EQ(verb<State>({"api", "state", "busy", "a1", "--payload-stdin", "--token", "t"}),
              (State{"busy", "a1", false, true, std::nullopt, false, token("t")}));
    EXPECT_TRUE(verb<State>({"api", "state", "idle", "a1", "--mid"}).mid);
    EXPECT_EQ(verb<State>({"api", "state", "idle", "a1", "--no-gate", "--payload-file", "p.txt"}),
              (State{"idle", "a1", true, false, "p.txt", false, {}}));
    EXPECT_EQ(verb<EchoGate>({"api", "echo-gate", "clear", "a1"}), (EchoGate{"clear", "a1", {}}));
    EXPECT_EQ(verb<Poll>({"api", "poll", "a1", "--include-deferred", "--link", "L"}),
              (Poll{"a1", true, "L", {}}));
    EXPECT_EQ(verb<WorkerStart>({"api", "worker-start", "p1", "--agent-id", "x1"}),
              (WorkerStart{"p1", "x1", std::nullopt, {}}));
    EXPECT_EQ(verb<WorkerStop>({"api", "worker-stop", "w1", "--session-id", "s"}),
              (WorkerStop{{"w1", session("s")}}));
    EXPECT_EQ(verb<WorkerPoll>({"api", "worker-poll", "w1"}), (WorkerPoll{{"w1", {}}}));
    EXPECT_EQ(verb<Presence>({"api", "presence", "a1"}), (Presence{{"a1", {}}}));
    EXPECT_EQ(verb<DrivenBy>({"api", "driven-by", "a1"}), (DrivenBy{{"a1", {}}}));
    EXPECT_EQ(verb<HistoryLog>({"api", "history-log", "a1"}), (HistoryLog{{"a1", {}}}));
    EXPECT_EQ(verb<DigestEntry>({"api", "digest-entry", "a1", "--token", ""}),
              (DigestEntry{{"a1", token("")}}));

    EXPECT_EQ(verb<BindShell>({"api", "bind-shell", "--link", "L"}), (BindShell{"L"}));
    // Options may stand before, between or after positionals.
    const Emit emit{"i1", "text", "p1", "L"};
    EXPECT_EQ(verb<Emit>({"api", "emit", "i1", "--type", "text", "p1", "--link", "L"}), emit);
    EXPECT_EQ(verb<Emit>({"api", "emit", "--link=L", "--type", "text", "i1", "p1"}), emit);
    EXPECT_EQ(verb<DrivePoll>({"api", "drive-poll", "i1", "--link", "L"}), (DrivePoll{"i1", "L"}));
    EXPECT_EQ(verb<Tunnel>({"api", "tunnel", "i1", "sideways", "--link", "L"}),
              (Tunnel{"i1", "sideways", "L"}));
    EXPECT_EQ(verb<OwnerShutdown>({"api", "owner-shutdown", "i1", "--link", "L"}),
              (OwnerShutdown{"i1", "L"}));
    EXPECT_EQ(verb<AccessRefresh>({"api", "access-refresh", "s1", "a1"}), (AccessRefresh{"s1", "a1", {}}));
    EXPECT_EQ(verb<Empower>({"api", "empower", "s1", "a1", "--session-id", "x1", "--admin-code", "C"}),
              (Empower{"s1", "a1", "C", session("x1")}));
    EXPECT_EQ(verb<AccessNodeMode>({"api", "access-node-mode", "closed", "a1"}),
              (AccessNodeMode{"closed", "a1", {}}));
    EXPECT_EQ(verb<AccessNodeSurfaceMode>({"api", "access-node-surface-mode", "MSG", "unset", "a1"}),
              (AccessNodeSurfaceMode{"MSG", "unset", "a1", {}}));

    EXPECT_EQ(verb<EndpointInfo>({"api", "endpoint-info"}), (EndpointInfo{}));
    EXPECT_EQ(verb<EndpointInfo>({"api", "endpoint-info", "a1"}), (EndpointInfo{"a1"}));
    EXPECT_EQ(verb<Seal>({"api", "seal", "verify", "tok"}), (Seal{api_seal_verb::Verify{"tok"}}));
    EXPECT_EQ(verb<Seal>({"api", "seal", "describe", "tok"}), (Seal{api_seal_verb::Describe{"tok"}}));
    EXPECT_EQ(verb<Capability>({"api", "capability"}), Capability{});
    EXPECT_EQ(verb<IoEvents>({"api", "io-events", "a1", "--after", "0", "--limit", "0"}),
              (IoEvents{"a1", 0u, 0u, {}}));
    EXPECT_EQ(
        verb<IoEvents>({"api", "io-events", "a1", "--after", "18446744073709551615", "--session-id", "s1"}),
        (IoEvents{"a1", 18446744073709551615ull, std::nullopt, session("s1")}));

    const NowSignal plain{"a1", "s1", "", "", false, std::nullopt};
    EXPECT_EQ(verb<NowSignal>({"api", "now-signal", "a1", "--session", "s1"}), plain);
    EXPECT_EQ(verb<NowSignal>({"api", "now-signal", "a1", "--session", "s1", "--user-input", ""}), plain);
    EXPECT_EQ(verb<NowSignal>({"api", "now-signal", "a1", "--session", "s1", "--user-input=-x",
                               "--agent-output", "said", "--spec-manifest", "--spec-file", "spec.json"}),
              (NowSignal{"a1", "s1", "-x", "said", true, std::filesystem::path("spec.json")}));
}

TEST(ApiGroup, RefusedLines) {
    expect_refused({
        // numbers: range and form
        {{"api", "seed", "--pid", "4294967296", "--session-id", "s1"}, Kind::ValueValidation},
        {{"api", "seed", "--pid", "12x", "--session-id", "s1"}, Kind::ValueValidation},
        {{"api", "seed", "--pid", "-1", "--session-id", "s1"}, Kind::MissingValue},
        {{"api", "seed", "--session-id", "s1"}, Kind::MissingRequiredArgument},
        {{"api", "io-events", "a1", "--after", "-1"}, Kind::MissingValue},
        {{"api", "io-events", "a1", "--after=-1"}, Kind::ValueValidation},
        {{"api", "io-events", "a1", "--after", "18446744073709551616"}, Kind::ValueValidation},
        {{"api", "io-events", "a1", "--limit", "1.5"}, Kind::ValueValidation},
        // group options belong before the verb, and a verb is required
        {{"api", "listen", "a1", "--adapter", "tool1"}, Kind::UnknownArgument},
        {{"api", "seed", "--manifest", "m", "--pid", "1", "--session-id", "s"}, Kind::UnknownArgument},
        {{"api", "--manifest", "m.toml"}, Kind::MissingSubcommand},
        {{"api", "--adapter", "x"}, Kind::MissingSubcommand},
        {{"api", "frobnicate"}, Kind::InvalidSubcommand},
        // an empty path is refused, an empty text accepted (see RecordsAsTyped)
        {{"api", "--manifest", "", "capability"}, Kind::ValueValidation},
        {{"api", "now-signal", "a1", "--session", "s", "--spec-file="}, Kind::ValueValidation},
        // repeats
        {{"api", "session-end", "a1", "--erase", "--erase"}, Kind::RepeatedArgument},
        {{"api", "bind", "a1", "--subnet", "a", "--subnet", "b"}, Kind::RepeatedArgument},
        {{"api", "--adapter", "a", "--adapter", "b", "capability"}, Kind::RepeatedArgument},
        {{"api", "shutdown", "a1", "--token", "a", "--token", "b"}, Kind::RepeatedArgument},
        // one-of words, compared case-sensitively
        {{"api", "boundary", "Clear", "a1", "--to-session-id", "s"}, Kind::ValueValidation},
        {{"api", "boundary", "resume", "a1", "--to-session-id", "s"}, Kind::ValueValidation},
        {{"api", "boundary", "clear", "a1"}, Kind::MissingRequiredArgument},
        {{"api", "echo-gate", "open", "a1"}, Kind::ValueValidation},
        {{"api", "access-node-mode", "unset", "a1"}, Kind::ValueValidation},
        {{"api", "access-node-surface-mode", "MSG", "Open", "a1"}, Kind::ValueValidation},
        // surplus and missing positionals, flags with values
        {{"api", "worker-start", "p1", "w1"}, Kind::UnknownArgument},
        {{"api", "capability", "extra"}, Kind::UnknownArgument},
        {{"api", "history-log"}, Kind::MissingRequiredArgument},
        {{"api", "now-signal", "--session", "s"}, Kind::MissingRequiredArgument},
        {{"api", "now-signal", "a1"}, Kind::MissingRequiredArgument},
        {{"api", "hint"}, Kind::MissingRequiredArgument},
        {{"api", "session-end", "a1", "--erase=yes"}, Kind::NoValueExpected},
        {{"api", "now-signal", "a1", "--session", "s", "--user-input", "-x"}, Kind::MissingValue},
        // credentials: required where the verb has no other, and only where defined
        {{"api", "bind-shell"}, Kind::MissingRequiredArgument},
        {{"api", "empower", "s1", "a1"}, Kind::MissingRequiredArgument},
        {{"api", "owner-shutdown", "i1", "--link", "L", "--token", "t"}, Kind::UnknownArgument},
        {{"api", "emit", "i1", "--type", "t", "p", "--link", "L", "--session-id", "s"},
         Kind::UnknownArgument},
        {{"api", "seed", "--pid", "1", "--session-id", "s", "--token", "t"}, Kind::UnknownArgument},
        // seal needs a known sub-verb with a token
        {{"api", "seal", "inspect", "tok"}, Kind::InvalidSubcommand},
        {{"api", "seal", "verify"}, Kind::MissingRequiredArgument},
        {{"api", "seal", "--json", "x"}, Kind::InvalidSubcommand},
    });
}

// A credential typed where it is refused never comes back in the report:
// the refusal names the option or the position, never the value.
TEST(ApiGroup, CredentialsNeverInAParseError) {
    const std::string secret = "S3CRET-value-42";
    const std::vector<Words> lines{
        {"api", "shutdown", "a1", "--token", secret, "--token", secret},
        {"api", "shutdown", "a1", "--token=" + secret, secret},
        {"api", "shutdown", "a1", secret, "--token", "t"},
        {"api", "bind-shell", "--link=" + secret, secret},
        {"api", "bind-shell", "--link", secret, "--link", secret},
        {"api", "poll", "a1", "--link", secret, "extra"},
        {"api", "empower", "s1", "a1", "--admin-code", secret, "--admin-code", secret},
        {"api", "empower", "s1", "a1", "--admin-code", secret, "surplus", secret},
        {"api", "empower", "s1", "a1", "--admin-code", "\xff" + secret},
        {"api", "emit", "i1", "--type", "t", "p", "--link", secret, secret},
        {"api", "owner-shutdown", "i1", "--link", secret, "--token", secret},
        {"api", "state", "busy", "a1", "--mid=" + secret, "--token", secret},
        {"api", "drive-poll", "i1", "--link", "\xc0" + secret},
    };
    for (const Words& w : lines) {
        auto cli = parse_cli(w);
        ASSERT_FALSE(cli) << ::testing::PrintToString(w);
        EXPECT_EQ(cli.error().exit_code(), 2);
        const std::string report = cli.error().report();
        EXPECT_EQ(report.find(secret), std::string::npos) << report;
        EXPECT_EQ(report.find("S3CRET"), std::string::npos) << report;
    }
    const Command root = prepared_cli_command();
    for (const char* verb_word : {"shutdown", "bind-shell", "poll", "empower", "emit", "drive-poll", "tunnel",
                                  "owner-shutdown", "state", "io-events"}) {
        const Command* v = root.find_subcommand("api")->find_subcommand(verb_word);
        ASSERT_NE(v, nullptr) << verb_word;
        for (const Arg& a : v->args) {
            if (a.long_name == "token" || a.long_name == "link" || a.long_name == "admin-code") {
                EXPECT_TRUE(a.is_secret) << verb_word << " --" << a.long_name;
            }
        }
    }
}

// Fed results that disagree with the definition, the extraction answers
// with the parser's own failure texts.
TEST(ApiGroup, ExtractionGuardsAgainstDefinitionDrift) {
    Matches no_verb;
    auto missing = api_args_extract(no_verb);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::MissingSubcommand);
    EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

    Matches unknown = chose("frobnicate");
    auto invalid = api_command_extract(unknown);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, Kind::InvalidSubcommand);
    EXPECT_EQ(invalid.error().message, "the subcommand 'frobnicate' wasn't recognized");

    // The first absent required, defaulted or flag field is named by its id.
    const std::vector<std::pair<std::string, std::string>> first_missing{
        {"seed", "pid"},
        {"listen", "id"},
        {"bind", "id"},
        {"state", "state"},
        {"bind-shell", "link_token"},
        {"emit", "id"},
        {"hint", "session"},
        {"now-signal", "id"},
        {"empower", "subnet"},
        {"shutdown", "id"},
        {"seal", "a subcommand is required"},
    };
    for (const auto& [word, named] : first_missing) {
        Matches m = chose(word);
        auto e = api_command_extract(m);
        ASSERT_FALSE(e) << word;
        EXPECT_NE(e.error().message.find(named), std::string::npos) << word << ": " << e.error().message;
    }
    Matches pid_only = chose("seed");
    pid_only.chosen->entries["pid"].values = {"7"};
    EXPECT_EQ(api_command_extract(pid_only).error().message,
              "the following required argument was not provided: session_id");

    // A flag the parser would always record, absent: named too.
    Matches flagless = chose("session-end");
    flagless.chosen->entries["id"].values = {"a1"};
    EXPECT_EQ(api_command_extract(flagless).error().message,
              "the following required argument was not provided: erase");

    Matches seal = chose("seal");
    seal.chosen->chosen_name = "inspect";
    seal.chosen->chosen = std::make_unique<Matches>();
    EXPECT_EQ(api_command_extract(seal).error().message, "the subcommand 'inspect' wasn't recognized");

    // Digits a definition failed to check are refused, never read as 0.
    Matches bad_pid = chose("seed");
    bad_pid.chosen->entries["pid"].values = {"99999999999"};
    bad_pid.chosen->entries["session_id"].values = {"s"};
    EXPECT_EQ(api_command_extract(bad_pid).error().kind, Kind::ValueValidation);
}

}  // namespace
}  // namespace vyn::cli
