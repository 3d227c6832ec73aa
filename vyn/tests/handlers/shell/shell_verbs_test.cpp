// The shell verbs against a home of their own: registered adapters written as
// files, launches of real short-lived programs, and stand-ins for the consent
// prompt, the node id and the remote link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::shell_verbs_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct Home {
    test_support::TempDir dir;
    proto::StringSink out;
    proto::StringSink err;
    ShellEnv env;
    std::optional<std::string> node = std::string(64, 'a');
    int prompts = 0;
    int prompt_answer = 1;
    std::vector<std::pair<std::string, wansend::ShellCallFields>> remote_calls;
    wansend::ShellCallOutcome remote_answer;

    Home() {
        env.out = &out;
        env.err = &err;
        env.home = dir.path;
        env.root = dir.path / "qavery";
        env.adapters = dir.path / "adapters";
        env.grants_path = dir.path / "grants.json";
        env.transfers = dir.path / "transfers";
        env.caller = [] { return std::nullopt; };
        env.node_id = [this] { return node; };
        env.link.adapters = env.adapters;
        env.link.shell.emit = [this](std::string_view line) { (void)proto::emit_line(err, line); };
        env.link.node_id = [this] { return node.value_or(""); };
        env.link.grants = [this] { return policy::grants::grant_store_load_at(env.grants_path); };
        env.consent.err = &err;
        env.consent.stdin_is_terminal = [] { return false; };
        env.consent.caller_is_person = [] { return false; };
        env.consent.read_line = [] { return std::string(); };
        env.consent.grants_path = env.grants_path;
        env.consent.post_consent = [](const policy::grants::GrantRow&) {};
        env.remote = [this](std::string_view target, const wansend::ShellCallFields& fields) {
            remote_calls.emplace_back(std::string(target), fields);
            return remote_answer;
        };
        env.stdin_deliver = [](std::string_view, std::string_view) -> std::expected<std::uint64_t, std::string> {
            return std::unexpected(std::string("no daemon"));
        };
        env.now_ns = [] { return std::uint64_t{42}; };
    }
    ~Home() {
        // Close whatever a test left running.
        for (const auto& entry : store::shell_list(env.root, "alice"))
            (void)shell_command(shell_action::Teardown{entry.name, "alice"}, env);
    }

    void adapter(const std::string& name, const std::string& shell_toml, const std::string& kind = "shell") {
        write_text(env.adapters / name / "record.toml",
                   "name = \"" + name + "\"\nkind = \"" + kind +
                       "\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\nregistered_at_ms = 1\nactive = true\n");
        std::string manifest = "[adapter]\nname = \"" + name + "\"\nkind = \"" + kind +
                               "\"\nversion = \"1.0.0\"\nmin_vyn_core_version = \"0.70.0\"\n";
        if (!shell_toml.empty()) manifest += "\n[shell]\n" + shell_toml;
        write_text(env.adapters / name / "manifest.toml", manifest);
    }
    int run(const ShellAction& action) {
        out = {};
        err = {};
        return shell_command(action, env);
    }
    fs::path perch(const std::string& id) const { return env.root / "alice" / "shells" / id; }
};

shell_action::Spawn spawn_of(std::string adapter, std::optional<std::string> alias = std::nullopt) {
    return {std::move(adapter), std::move(alias), "alice"};
}

TEST(ShellVerbs, EveryActionWithoutOwnerPrintsOnlyItsNoSelfLine) {
    Home h;
    const std::vector<std::pair<ShellAction, std::string>> cases{
        {shell_action::Spawn{"x y", "bad alias", std::nullopt}, "NO_SELF: shell spawn needs an owner (--owner <id> or $QAV_SESSION_ID)"},
        {shell_action::List{}, "NO_SELF: shell list needs an owner (--owner <id> or $QAV_SESSION_ID)"},
        {shell_action::Teardown{"s", std::nullopt}, "NO_SELF: shell teardown needs an owner (--owner <id>)"},
        {shell_action::Rename{"s", "a b", std::nullopt}, "NO_SELF: shell rename needs an owner (--owner <id>)"},
        {shell_action::Cmd{"s", {}, std::nullopt}, "NO_SELF: shell cmd needs an owner (--owner <id> or $QAV_SESSION_ID)"},
        {shell_action::Send{"s", std::nullopt, std::nullopt, std::nullopt}, "NO_SELF: shell send needs an owner (--owner <id> or $QAV_SESSION_ID)"},
        {shell_action::Relink{"s", std::nullopt, false}, "NO_SELF: shell relink needs an owner (--owner <id> or $QAV_SESSION_ID)"},
    };
    for (const auto& [action, line] : cases) {
        EXPECT_EQ(h.run(action), 1) << line;
        EXPECT_EQ(h.err.str(), line + "\n");
        EXPECT_EQ(h.out.str(), "");
    }
    // The calling session stands in for --owner.
    h.env.caller = [] { return std::optional<std::string>("bob"); };
    EXPECT_EQ(h.run(shell_action::List{}), 0);
    EXPECT_EQ(h.out.str(), "no shell instances for bob\n");
}

TEST(ShellVerbs, SpawnRefusalsLeaveNothingBehind) {
    Home h;
    h.adapter("harn", "", "harness");
    h.adapter("capped", "spawn = \"sleep 30\"\nmax_instances_per_owner = 2\n");
    h.adapter("gated", "spawn = \"sleep 30\"\nrequire_approval = \"always\"\n");

    EXPECT_EQ(h.run(spawn_of("capped", "has blank")), 2);
    EXPECT_THAT(h.err.str(), StartsWith("INVALID_ALIAS:has blank: "));

    EXPECT_EQ(h.run(spawn_of("harn")), 1);
    EXPECT_EQ(h.err.str(),
              "SHELL_ADAPTER_UNREGISTERED:harn: not an active registered kind=\"shell\" adapter on this node (vyn "
              "adapter list)\n");
    EXPECT_EQ(h.run(spawn_of("nosuch")), 1);
    EXPECT_THAT(h.err.str(), StartsWith("SHELL_ADAPTER_UNREGISTERED:nosuch: not an active registered "
                                        "kind=\"shell\" adapter / valid profile on this node ("));
    EXPECT_THAT(h.err.str(), HasSubstr("; vyn adapter list)\n"));

    // The cap counts the bare name and profiled options together, online or not.
    ASSERT_TRUE(store::shell_create(h.env.root, "alice", "capped", std::nullopt));
    ASSERT_TRUE(store::shell_create(h.env.root, "alice", "capped:fast", std::nullopt));
    EXPECT_EQ(h.run(spawn_of("capped")), 1);
    EXPECT_EQ(h.err.str(),
              "SHELL_CAP_REACHED:capped: 2/2 instance(s) exist for alice (over_cap=reject; teardown one to free a "
              "slot)\n");

    // An approval gate on a node without a key refuses before any prompt.
    h.node.reset();
    EXPECT_EQ(h.run(spawn_of("gated")), 1);
    EXPECT_THAT(h.err.str(), StartsWith("SHELL_APPROVAL_NO_IDENTITY:gated: "));
    // With a key, an agent's refused prompt is the exit code and nothing is minted.
    h.node = std::string(64, 'a');
    EXPECT_EQ(h.run(spawn_of("gated")), 1);
    EXPECT_THAT(h.err.str(), StartsWith("SHELL_APPROVAL_REQUIRED:"));
    EXPECT_THAT(h.err.str(), HasSubstr("require_approval=always"));
    EXPECT_EQ(store::shell_list(h.env.root, "alice").size(), 2u);
    EXPECT_FALSE(fs::exists(h.perch("gated-0")));
}

TEST(ShellVerbs, ApprovalGatesAskOnlyAPersonAndHonourStandingGrants) {
    Home h;
    h.adapter("gated", "spawn = \"sleep 30\"\nrequire_approval = \"always\"\n");
    h.adapter("kept", "spawn = \"sleep 30\"\nrequire_approval = \"remembered\"\n");
    h.adapter("over", "spawn = \"sleep 30\"\nmax_instances_per_owner = 0\nover_cap = \"approve\"\n");
    int asked = 0;
    h.env.consent.stdin_is_terminal = [] { return true; };
    h.env.consent.caller_is_person = [] { return true; };
    h.env.consent.read_line = [&] {
        ++asked;
        return std::string("o");
    };

    ASSERT_EQ(h.run(spawn_of("gated")), 0) << h.err.str();
    EXPECT_THAT(h.err.str(), StartsWith("SHELL_SPAWN_APPROVAL:"));
    EXPECT_THAT(h.err.str(), HasSubstr("SHELL_SPAWNED:gated-0 "));
    // The cap is not raised by an approval: each spawn past it is asked again.
    ASSERT_EQ(h.run(spawn_of("over")), 0) << h.err.str();
    EXPECT_THAT(h.err.str(), HasSubstr("at cap 0/0 (over_cap=approve)"));
    EXPECT_EQ(asked, 2);

    // A standing grant for exactly this tuple answers a remembered gate unasked.
    ASSERT_TRUE(policy::grants::grant_store_update_at(h.env.grants_path, [&](policy::grants::GrantStore& s) {
        policy::grants::grant_store_add(s, "spawn-shell", "alice", std::string(64, 'a'), std::string("kept"));
        return true;
    }));
    ASSERT_EQ(h.run(spawn_of("kept")), 0) << h.err.str();
    EXPECT_EQ(asked, 2);
    // The grant is alice's: another owner is asked, and a denial mints nothing.
    h.env.consent.read_line = [&] {
        ++asked;
        return std::string("d");
    };
    EXPECT_EQ(h.run(shell_action::Spawn{"kept", std::nullopt, "bob"}), 1);
    EXPECT_EQ(asked, 3);
    EXPECT_THAT(h.err.str(), HasSubstr("SHELL_SPAWN_DENIED:"));
    EXPECT_TRUE(store::shell_list(h.env.root, "bob").empty());
}

TEST(ShellVerbs, SpawnListRenameAndTeardownFreeNumbersAndAliases) {
    Home h;
    h.adapter("tool", "spawn = \"sleep 30\"\nbroadcast = \"same-node\"\ncan_shutdown = true\n");

    ASSERT_EQ(h.run(spawn_of("tool", "first")), 0) << h.err.str();
    EXPECT_THAT(h.err.str(), HasSubstr("SHELL_SPAWNED:tool-0 owner=alice pid="));
    EXPECT_THAT(h.err.str(), HasSubstr(" status=offline (online at bind)\n"));
    // The token is parked in the perch and never printed.
    const auto token = hubs::shell_link_token_read(h.perch("tool-0"));
    ASSERT_TRUE(token);
    EXPECT_THAT(h.err.str(), ::testing::Not(HasSubstr(*token)));
    EXPECT_TRUE(policy::grants::grant_store_allows(policy::grants::grant_store_load_at(h.env.grants_path),
                                                   "owner-shutdown", "tool-0", std::string(64, 'a'), std::nullopt));

    ASSERT_EQ(h.run(spawn_of("tool")), 0) << h.err.str();
    EXPECT_THAT(h.err.str(), HasSubstr("SHELL_SPAWNED:tool-1 "));
    // An alias already in use, as an alias or as a canonical id, is refused.
    EXPECT_EQ(h.run(spawn_of("tool", "first")), 1);
    EXPECT_EQ(h.err.str(), "SHELL_SPAWN_FAIL: alias already in use: first\n");
    EXPECT_EQ(h.run(shell_action::Rename{"tool-1", "first", "alice"}), 1);
    EXPECT_EQ(h.err.str(), "SHELL_RENAME_FAIL: alias already in use: first\n");
    EXPECT_EQ(h.run(shell_action::Rename{"tool-1", "a b", "alice"}), 2);
    EXPECT_THAT(h.err.str(), StartsWith("INVALID_ALIAS:a b: "));
    EXPECT_EQ(h.run(shell_action::Rename{"tool-1", "second", "alice"}), 0);
    EXPECT_EQ(h.err.str(), "SHELL_RENAMED:tool-1 alias=second\n");

    EXPECT_EQ(h.run(shell_action::List{"alice"}), 0);
    EXPECT_EQ(h.out.str(),
              "first \u2192 tool-0 (tool), offline\nsecond \u2192 tool-1 (tool), offline\n"
              "instantiable shell adapters (vyn shell spawn <adapter>):\n  tool (broadcast=same-node)\n");
    h.env.json = true;
    EXPECT_EQ(h.run(shell_action::List{"alice"}), 0);
    EXPECT_THAT(h.out.str(), StartsWith("{"));
    EXPECT_THAT(h.out.str(), HasSubstr("\"instantiable\""));
    EXPECT_THAT(h.out.str(), HasSubstr("\"second\""));
    h.env.json = false;

    // Teardown by alias names the canonical id, revokes the grant and frees number 0.
    EXPECT_EQ(h.run(shell_action::Teardown{"first", "alice"}), 0);
    EXPECT_THAT(h.err.str(), HasSubstr("SHELL_TORNDOWN:tool-0 (slot + alias freed)\n"));
    EXPECT_FALSE(policy::grants::grant_store_allows(policy::grants::grant_store_load_at(h.env.grants_path),
                                                    "owner-shutdown", "tool-0", std::string(64, 'a'), std::nullopt));
    ASSERT_EQ(h.run(spawn_of("tool", "first")), 0) << h.err.str();
    EXPECT_THAT(h.err.str(), HasSubstr("SHELL_SPAWNED:tool-0 "));

    EXPECT_EQ(h.run(shell_action::Teardown{"ghost", "alice"}), 1);
    EXPECT_EQ(h.err.str(), "SHELL_TEARDOWN_FAIL: no shell instance matches: ghost\n");
}

TEST(ShellVerbs, SpawnWhoseLaunchFailsRollsBack) {
    Home h;
    h.adapter("broken", "spawn = \"/nonexistent/program-of-nobody\"\n");
    EXPECT_EQ(h.run(spawn_of("broken")), 1);
    EXPECT_THAT(h.err.str(), HasSubstr("SHELL_SPAWN_FAIL:broken-0: launch: "));
    EXPECT_THAT(h.err.str(), HasSubstr(" (rolled back)\n"));
    EXPECT_TRUE(store::shell_list(h.env.root, "alice").empty());
}

TEST(ShellVerbs, CmdChecksVocabularyAndSpoolsForRelay) {
    Home h;
    h.adapter("tool", "spawn = \"sleep 30\"\n[shell.capabilities.reboot]\nargs = [\"when\"]\n");
    ASSERT_TRUE(store::shell_create(h.env.root, "alice", "tool", std::nullopt));

    EXPECT_EQ(h.run(shell_action::Cmd{"tool-0", {}, "alice"}), 2);
    EXPECT_EQ(h.err.str(), "USAGE: shell cmd <ref> <op> [args…]\n");
    EXPECT_EQ(h.run(shell_action::Cmd{"tool-0", {"reboot"}, "alice"}), 1);
    EXPECT_EQ(h.err.str(), "NO_LINK:tool-0: no link token parked (instance never launched)\n");
    EXPECT_EQ(h.run(shell_action::Cmd{"ghost", {"reboot"}, "alice"}), 1);
    EXPECT_EQ(h.err.str(), "NO_SHELL:ghost: no such instance for alice\n");

    write_text(h.perch("tool-0") / "link.token", std::string(32, 'b'));
    EXPECT_EQ(h.run(shell_action::Cmd{"tool-0", {"dance"}, "alice"}), 1);
    EXPECT_EQ(h.err.str(),
              "SHELL_CMD_REFUSED:tool-0: unknown op 'dance' — the cmd capability set is [reboot]; send-payload "
              "verbs and drive types are not listed here; see the adapter's manifest\n");
    EXPECT_EQ(h.run(shell_action::Cmd{"tool-0", {"reboot", "now", "later"}, "alice"}), 1);
    EXPECT_EQ(h.err.str(), "SHELL_CMD_REFUSED:tool-0: op 'reboot' takes at most 1 arg(s) [when], got 2\n");
    EXPECT_EQ(h.run(shell_action::Cmd{"tool-0", {"reboot", "now"}, "alice"}), 0);
    EXPECT_EQ(h.err.str(), "SHELL_SPOOLED:tool-0 op=reboot (relay drain: api poll --link)\n");
    EXPECT_TRUE(h.remote_calls.empty());
}

TEST(ShellVerbs, RemoteReferencesRunOnlyThroughTheLink) {
    Home h;
    using K = wansend::ShellCallOutcome::Kind;
    h.remote_answer.kind = K::Done;
    h.remote_answer.node = "n1";
    h.remote_answer.payload = {"ok", "already online"};

    EXPECT_EQ(h.run(shell_action::Cmd{"tool-0@n1", {"reboot", "now"}, "alice"}), 0);
    EXPECT_EQ(h.err.str(), "SHELL_REMOTE:tool-0 at n1: already online\n");
    ASSERT_EQ(h.remote_calls.size(), 1u);
    EXPECT_EQ(h.remote_calls[0].first, "alice@n1");
    EXPECT_EQ(h.remote_calls[0].second.action, "cmd");
    EXPECT_EQ(h.remote_calls[0].second.args, (std::vector<std::string>{"reboot", "now"}));

    // An old node that ignores --force answers "already online": a failure.
    EXPECT_EQ(h.run(shell_action::Relink{"tool-0@n1", "alice", true}), 1);
    EXPECT_THAT(h.err.str(), StartsWith("SHELL_REMOTE_FORCE_UNHONORED:tool-0 at n1: the node answered 'already "
                                        "online' to a --force relink"));
    EXPECT_EQ(h.remote_calls[1].second.args, (std::vector<std::string>{"--force"}));
    EXPECT_EQ(h.run(shell_action::Relink{"tool-0@n1", "alice", false}), 0);

    const std::vector<std::pair<wansend::ShellCallOutcome, std::string>> failures{
        {{K::NoEdge, "n1", {}, "", ""}, "NO_SHELL:tool-0: no such instance for alice at n1\n"},
        {{K::Refused, "n1", {}, "", ""}, "SHELL_REMOTE_REFUSED:tool-0: n1 closed the stream without a reply (access gate)\n"},
        {{K::Failed, "n1", {}, "bad\x1b[2Jthing", ""}, "SHELL_REMOTE_FAIL:tool-0 at n1: bad\uFFFD[2Jthing\n"},
        {{K::NotRemote, "", {}, "", ""}, "NO_ENDPOINT:alice@n1: no routable remote instance in any visible subnet\n"},
        {{K::Error, "", {}, "", "dial: refused"}, "SHELL_REMOTE_FAIL:tool-0: dial: refused\n"},
    };
    for (const auto& [answer, line] : failures) {
        h.remote_answer = answer;
        EXPECT_EQ(h.run(shell_action::Cmd{"tool-0@n1", {"reboot"}, "alice"}), 1);
        EXPECT_EQ(h.err.str(), line);
    }
}

TEST(ShellVerbs, SendSpoolsSignedEventsAndCopiesFiles) {
    Home h;
    h.adapter("tool", "spawn = \"sleep 30\"\n");
    ASSERT_TRUE(store::shell_create(h.env.root, "alice", "tool", std::nullopt));

    EXPECT_EQ(h.run(shell_action::Send{"tool-0", std::nullopt, std::nullopt, "alice"}), 2);
    EXPECT_EQ(h.err.str(), "USAGE: shell send <ref> [text] [--file <path>]\n");
    // Never launched: nothing is spooled, twice over.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(h.run(shell_action::Send{"tool-0", "hi", std::nullopt, "alice"}), 1);
        EXPECT_EQ(h.err.str(), "NO_LINK:tool-0: no link token parked (instance never launched)\n");
    }
    EXPECT_FALSE(fs::exists(h.perch("tool-0") / "spool.db"));

    const std::string token(32, 'c');
    write_text(h.perch("tool-0") / "link.token", token);
    const auto file = h.dir.path / "notes.txt";
    write_text(file, "twelve bytes");
    EXPECT_EQ(h.run(shell_action::Send{"tool-0", "a<b & \"c\"", file, "alice"}), 0) << h.err.str();
    EXPECT_EQ(h.err.str(), "SHELL_SPOOLED:tool-0 text + file xfer-id=shx-42 (relay drain: api poll --link)\n");
    const auto copied = h.perch("tool-0") / "files" / "shx-42-notes.txt";
    EXPECT_EQ(test_support::read_file(copied), "twelve bytes");
    EXPECT_EQ(fs::status(copied).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(test_support::read_file(h.env.transfers / "shx-42.send.json"), HasSubstr("\"done\""));

    // Both lines check under the token's key, the text escaped as spooled.
    auto rows = store::spool_peek_pending(h.perch("tool-0"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    const auto key = hubs::link_key_derive(token);
    const auto text = hubs::link_unstamp(key, (*rows)[0].body);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("a&lt;b &amp; &quot;c&quot;"));
    const auto event = hubs::link_unstamp(key, (*rows)[1].body);
    ASSERT_TRUE(event);
    EXPECT_THAT(*event, HasSubstr("path=\"files/shx-42-notes.txt\""));

    // A missing file: the read error, and no progress record.
    fs::remove_all(h.env.transfers);
    const auto missing = h.dir.path / "missing.txt";
    EXPECT_EQ(h.run(shell_action::Send{"tool-0", std::nullopt, missing, "alice"}), 1);
    EXPECT_THAT(h.err.str(), StartsWith("SHELL_SEND_FAIL:tool-0: read " + missing.string() + ": "));
    EXPECT_FALSE(fs::exists(h.env.transfers));
}

}  // namespace
}  // namespace vyn::cli::shell_verbs_test
