// The shell link operations on fixture shells: a registered shell adapter, an
// owner with shells in the three states a link meets (never launched, offline
// with a token, online), and the hub services and grants of the test's own.
#include "vyn/hubs/shelllink/link_ops.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::hubs::link_ops_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::shelllink::ShellLinkReply;
using net::shelllink::ShellLinkRequest;
using Outcome = net::xnode::LinkServeOutcome;

const std::string node_id(64, 'a');

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class LinkOps : public ::testing::Test {
  protected:
    LinkOps() {
        env.adapters = home_.path / "adapters";
        env.node_id = [] { return node_id; };
        env.grants = [this] { return grants; };
        env.drive_write = [this](std::string_view owner, std::string_view shell, std::string_view token,
                                 std::string_view event) -> std::expected<void, std::string> {
            drives.push_back(fmt::format("{}|{}|{}|{}", owner, shell, token, event));
            if (!drive_error.empty()) return std::unexpected(drive_error);
            return {};
        };
        env.shell.emit = [this](std::string_view line) { lines.emplace_back(line); };
        register_tool("");
        write_text(root() / "bob" / "info.json", "{}");
    }
    ~LinkOps() override {
        // Some were stopped by the test already: by now their ids may be
        // other processes', so only a launch still proven is killed.
        for (const auto& launch : started)
            if (launch.start_stamp &&
                sys::process_liveness(launch.pid, launch.start_stamp) == sys::ProcessLiveness::Alive)
                sys::kill_process_tree(launch.pid);
    }
    fs::path root() const { return home_.path / "qavery"; }
    fs::path dir(std::string_view shell) const { return root() / "bob" / "shells" / std::string(shell); }

    void register_tool(std::string_view extra, std::string_view kind = "shell") {
        write_text(env.adapters / "tool" / "record.toml",
                   fmt::format("name = \"tool\"\nkind = \"{}\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
                               "registered_at_ms = 1\nactive = true\n",
                               kind));
        write_text(env.adapters / "tool" / "manifest.toml",
                   fmt::format("[adapter]\nname = \"tool\"\nkind = \"{}\"\nversion = \"1.0.0\"\n"
                               "min_vyn_core_version = \"0.70.0\"\n\n"
                               "[shell]\nspawn = \"sleep 30\"\n{}\n"
                               "[shell.drive]\ntypes = [\"t\", \"cursor\"]\n"
                               "[shell.capabilities.beep]\nargs = [\"tone\"]\n"
                               "[shell.capabilities.open]\nargs = [\"door\"]\nrequire_approval = \"always\"\n"
                               "[shell.capabilities.cam]\nrequire_approval = \"remembered\"\nclass_key = \"usb\"\n",
                               kind, extra));
    }
    // A shell of bob's: "never" has no token; "offline" one; "online" is marked online.
    std::string make_shell(std::string_view state) {
        auto name = store::shell_create(root(), "bob", "tool", std::nullopt).value();
        if (state != "never") write_text(dir(name) / link_token_file, link_token_mint());
        if (state == "online") {
            EXPECT_TRUE(store::shell_info_update(dir(name), [](store::ShellInfo& i) { i.status = "online"; }));
        }
        return name;
    }
    std::pair<Outcome, ShellLinkReply> dispatch(std::string shell, std::string action,
                                                std::vector<std::string> args, std::string owner = "bob") {
        return link_action_dispatch(root(), ShellLinkRequest{owner, shell, action, args, "op-7"}, env);
    }
    std::size_t pending(std::string_view shell) {
        auto rows = store::spool_peek_pending(dir(shell));
        return rows ? rows->size() : 0;
    }

    test_support::TempDir home_;
    LinkEnv env;
    policy::grants::GrantStore grants;
    std::vector<std::string> drives;
    std::string drive_error;
    std::vector<std::string> lines;
    std::vector<store::ShellProcessIdentity> started;
};

TEST_F(LinkOps, RelinkLaunchesAnOfflineShellAndLeavesAnOnlineOneAlone) {
    const auto online = make_shell("online");
    auto [ok, reply] = dispatch(online, "relink", {});
    EXPECT_EQ(reply, (ShellLinkReply{"ok", "already online"}));
    EXPECT_EQ(ok, (Outcome{Outcome::Kind::Ok, "already online"}));

    const auto offline = make_shell("offline");
    auto [launched, relinked] = dispatch(offline, "relink", {"x", "--FORCE"});
    ASSERT_EQ(launched.kind, Outcome::Kind::Ok) << relinked.detail;
    auto live = store::shell_process_identity(dir(offline));
    ASSERT_TRUE(live);
    started.push_back(*live);
    EXPECT_EQ(relinked.detail, fmt::format("relinked {} pid={} (online at bind)", offline, live->pid));
    EXPECT_EQ(launched.text, relinked.detail);
}

TEST_F(LinkOps, AForcedRelinkNeverStopsAnEphemeralShell) {
    register_tool("ephemeral = true");
    const auto online = make_shell("online");
    auto [failed, reply] = dispatch(online, "relink", {"--force"});
    EXPECT_EQ(reply.outcome, "fail");
    EXPECT_TRUE(reply.detail.starts_with("an ephemeral instance has no stop-and-restart shape")) << reply.detail;
    EXPECT_EQ(failed.kind, Outcome::Kind::Failed);
    EXPECT_EQ(store::shell_record_read(dir(online))->status, "online");  // untouched
    EXPECT_TRUE(fs::exists(dir(online) / link_token_file));
}

TEST_F(LinkOps, AForcedRelinkStopsTheOldBinaryThenLaunches) {
    const auto online = make_shell("offline");
    ASSERT_EQ(dispatch(online, "relink", {}).first.kind, Outcome::Kind::Ok);
    const auto first = store::shell_process_identity(dir(online))->pid;
    started.push_back(*store::shell_process_identity(dir(online)));
    ASSERT_TRUE(store::shell_info_update(dir(online), [](store::ShellInfo& i) { i.status = "online"; }));

    auto [outcome, reply] = dispatch(online, "relink", {"--force"});
    ASSERT_EQ(outcome.kind, Outcome::Kind::Ok) << reply.detail;
    const auto second = store::shell_process_identity(dir(online))->pid;
    started.push_back(*store::shell_process_identity(dir(online)));
    EXPECT_NE(first, second);
    EXPECT_TRUE(test_support::eventually([&] { return !sys::pid_alive(first); }, 3s));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("SHELL_FORCE_STOPPED:{} owner=bob: link broken and the binary stopped — "
                                        "relinking",
                                        online));
}

TEST_F(LinkOps, CommandsPassTheVocabularyThenTheApprovalGate) {
    const auto shell = make_shell("offline");
    struct Case {
        std::vector<std::string> args;
        ShellLinkReply reply;
        Outcome::Kind kind;
    };
    const std::vector<Case> cases = {
        {{}, {"fail", "cmd action needs <op> [args…]"}, Outcome::Kind::BadRequest},
        {{"zap"},
         {"fail",
          "unknown op 'zap' — the cmd capability set is [beep, cam, open]; send-payload verbs and drive types "
          "are not listed here; see the adapter's manifest"},
         Outcome::Kind::Failed},
        {{"beep", "a", "b"}, {"fail", "op 'beep' takes at most 1 arg(s) [tone], got 2"}, Outcome::Kind::Failed},
        {{"cam"},
         {"needs_approval", "op needs approval on the shell's node (shell-act:cam); approve there, then re-drive"},
         Outcome::Kind::Failed},
    };
    for (const auto& c : cases) {
        auto [outcome, reply] = dispatch(shell, "cmd", c.args);
        EXPECT_EQ(reply, c.reply) << fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.text, reply.detail);
    }
    EXPECT_EQ(pending(shell), 0u);  // no refusal writes anything

    // "always" is asked every time, grant or no grant.
    policy::grants::grant_store_add(grants, "shell-act:open", "bob", node_id, std::nullopt);
    EXPECT_EQ(dispatch(shell, "cmd", {"open"}).second,
              (ShellLinkReply{"needs_approval",
                              "op needs approval on the shell's node (shell-act:open); approve there, then re-drive"}));
    // "remembered" takes only the exact row: another qualifier does not count.
    policy::grants::grant_store_add(grants, "shell-act:cam", "bob", node_id, std::string("other"));
    EXPECT_EQ(dispatch(shell, "cmd", {"cam"}).second.outcome, "needs_approval");
    policy::grants::grant_store_add(grants, "shell-act:cam", "bob", node_id, std::string("usb"));
    auto [ok, reply] = dispatch(shell, "cmd", {"cam"});
    EXPECT_EQ(reply, (ShellLinkReply{"ok", fmt::format("spooled op=cam at {}", shell)}));
    EXPECT_EQ(ok, (Outcome{Outcome::Kind::Ok, reply.detail}));

    // An ungated op is queued stamped under the shell's key.
    ASSERT_EQ(dispatch(shell, "cmd", {"beep", "hi"}).second.outcome, "ok");
    const auto rows = store::spool_peek_pending(dir(shell)).value();
    ASSERT_EQ(rows.size(), 2u);
    const auto key = link_key_derive(*shell_link_token_read(dir(shell)));
    EXPECT_EQ(rows[1].body.substr(65), shellchan_render_command("bob", "beep", "{\"tone\":\"hi\"}"));
    EXPECT_TRUE(link_tag_verify(key, rows[1].body.substr(65), rows[1].body.substr(0, 64)));
}

TEST_F(LinkOps, CommandRefusalsOfTheShellItself) {
    const auto never = make_shell("never");
    EXPECT_EQ(dispatch(never, "cmd", {"beep"}).second,
              (ShellLinkReply{"fail", "no link token parked (never launched)"}));
    register_tool("command_receipt = \"http\"");
    const auto shell = make_shell("offline");
    EXPECT_EQ(dispatch(shell, "cmd", {"beep"}).second,
              (ShellLinkReply{"fail", "command_receipt=http is not implemented yet"}));
    EXPECT_EQ(pending(shell), 0u);
}

TEST_F(LinkOps, ACommandWakesAnOfflinePersistentShell) {
    register_tool("persistent = true");
    const auto shell = make_shell("offline");
    auto [ok, reply] = dispatch(shell, "cmd", {"beep"});
    ASSERT_EQ(ok.kind, Outcome::Kind::Ok) << reply.detail;
    auto live = store::shell_process_identity(dir(shell));
    ASSERT_TRUE(live);
    started.push_back(*live);
    EXPECT_EQ(reply.detail, fmt::format("spooled op=beep at {}; woke binary pid={}", shell, live->pid));
}

TEST_F(LinkOps, DrivesGoToTheLiveSlotOrAreDropped) {
    const auto online = make_shell("online");
    auto [ok, reply] = dispatch(online, "drive", {"t", "a", "b"});
    EXPECT_EQ(reply, (ShellLinkReply{"ok", fmt::format("drove {} type=t (live slot, latest-wins)", online)}));
    EXPECT_EQ(ok.kind, Outcome::Kind::Ok);
    ASSERT_EQ(drives.size(), 1u);
    const auto token = *shell_link_token_read(dir(online));
    EXPECT_EQ(drives[0], fmt::format("bob|{}|{}|{}", online, token, shellchan_render_drive("bob", "t", "a b")));

    dispatch(online, "drive", {"cursor"});
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[1], fmt::format("bob|{}|{}|{}", online, token, shellchan_render_drive("bob", "cursor", "")));

    const auto offline = make_shell("offline");
    EXPECT_EQ(dispatch(offline, "drive", {"t", "x"}).second,
              (ShellLinkReply{"ok", fmt::format("dropped {} type=t (shell offline — drive never spools or wakes)",
                                                offline)}));
    EXPECT_EQ(drives.size(), 2u);
    EXPECT_EQ(pending(offline), 0u);

    EXPECT_EQ(dispatch(online, "drive", {"T"}).second,
              (ShellLinkReply{"fail", "unknown drive-type 'T' — the shell's drive vocabulary is [t, cursor]"}));
    drive_error = "hub gone";
    EXPECT_EQ(dispatch(online, "drive", {"t"}).second, (ShellLinkReply{"fail", "drive slot write: hub gone"}));
    env.drive_write = nullptr;
    EXPECT_EQ(dispatch(online, "drive", {"t"}).second,
              (ShellLinkReply{"fail", fmt::format("drive slot write: {}", drive_hub_absent)}));
}

TEST_F(LinkOps, NamesAndActionsThatReachNoShell) {
    const auto shell = make_shell("offline");
    struct Case {
        std::string owner, shell, action;
        ShellLinkReply reply;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"bob", "nope", "relink", {"no_shell", ""}, {Outcome::Kind::Failed, "no shell"}},
        {"../bob", shell, "relink", {"no_shell", ""}, {Outcome::Kind::Failed, "no shell"}},
        {"bob", "..", "cmd", {"no_shell", ""}, {Outcome::Kind::Failed, "no shell"}},
        {"bob", shell, "Relink",
         {"fail", "unknown shell-link action Relink (op op-7)"},
         {Outcome::Kind::BadRequest, "unknown shell-link action Relink (op op-7)"}},
        {"bob", shell, "drive",
         {"fail", "drive action needs <drive-type> <payload>"},
         {Outcome::Kind::BadRequest, "drive action needs <drive-type> <payload>"}},
    };
    for (const auto& c : cases) {
        auto [outcome, reply] =
            dispatch(c.shell, c.action, c.action == "drive" ? std::vector<std::string>{} : std::vector<std::string>{"beep"}, c.owner);
        EXPECT_EQ(reply, c.reply) << c.owner << "/" << c.shell << " " << c.action;
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST_F(LinkOps, AnAdapterThatIsNoShellAdapterIsUnregistered) {
    const auto shell = make_shell("offline");
    register_tool("", "harness");
    EXPECT_EQ(dispatch(shell, "relink", {}).second, (ShellLinkReply{"fail", "adapter tool is not registered/active"}));
    auto launch = shell_launch_for_hub(root(), "bob", shell, env);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), "AdapterUnregistered(\"tool\")");
    EXPECT_EQ(shell_launch_for_hub(root(), "bob", "nope", env).error(), "NoShell");
}

TEST_F(LinkOps, WakeAndTunnelAnswerNothingWhereNothingIsDue) {
    const auto online = make_shell("online");
    const auto offline = make_shell("offline");
    Shell persistent;
    persistent.persistent = true;
    EXPECT_FALSE(shell_wake_note(root(), "bob", online, persistent, env));
    EXPECT_FALSE(shell_wake_note(root(), "bob", offline, Shell{}, env));
    EXPECT_FALSE(shell_wake_note(root(), "bob", "nope", persistent, env));
    EXPECT_EQ(shell_tunnel_open(root(), "bob", online, env), false);  // no [shell.tunnel]
    EXPECT_FALSE(shell_tunnel_resolve(root(), "bob", online, env));
}

}  // namespace vyn::hubs::link_ops_test
