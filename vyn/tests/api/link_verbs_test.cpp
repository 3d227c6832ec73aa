// The shell side of a link against hubs served on scratch sockets: an owner
// with two shells holding link tokens, and every line and byte the verbs
// write captured.
#include "vyn/cli/api/link_verbs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vyn/hubs/drivehub/drive_client.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/tunnelhub/tunnel_client.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/hub_servers.hpp"

namespace vyn::cli::api::link_verbs_test {

namespace fs = std::filesystem;

class LinkVerbs : public ::testing::Test {
  protected:
    LinkVerbs() {
        fs::create_directories(root() / "bob");
        std::ofstream(root() / "bob" / "info.json") << "{}";
        for (int i = 0; i < 2; ++i) {
            const auto shell = store::shell_create(root(), "bob", "tool", std::nullopt).value();
            tokens[shell] = hubs::link_token_mint();
            std::ofstream(root() / "bob" / "shells" / shell / std::string(hubs::link_token_file)) << tokens[shell];
        }
        env.endpoint_root = root();
        env.drive_socket = [this]() -> std::expected<std::string, std::string> { return servers.drive_socket; };
        env.tunnel_socket = [this]() -> std::expected<std::string, std::string> { return servers.tunnel_socket; };
        env.read_input = [this]() -> std::expected<std::string, std::string> { return input; };
        env.write_output = [this](std::string_view bytes) { out += bytes; };
        env.line = [this](std::string_view text) { lines.emplace_back(text); };
        env.node_id = [this] { return node; };
        env.shutdown_granted = [this](std::string_view agent, std::string_view n) {
            return granted && agent == "tool-1" && n == node.value_or("");
        };
        env.suspend_owner = [this](std::string_view owner)
            -> std::expected<std::optional<std::pair<std::string, std::string>>, std::string> {
            suspended.emplace_back(owner);
            return shift;
        };
    }
    fs::path root() const { return home.path / "endpoints"; }
    std::string last() const { return lines.empty() ? std::string() : lines.back(); }

    test_support::TempDir home;
    vyn::testing::hubs::HubServers servers{home.path};
    std::map<std::string, std::string> tokens;
    LinkVerbEnv env;
    std::string input;
    std::string out;
    std::vector<std::string> lines;
    std::optional<std::string> node = std::string(64, 'a');
    bool granted = true;
    std::expected<std::optional<std::pair<std::string, std::string>>, std::string> shift =
        std::optional<std::pair<std::string, std::string>>(std::pair{"active", "suspended"});
    std::vector<std::string> suspended;
};

TEST_F(LinkVerbs, ATokenOfAnotherShellOrOfNoShellIsRefusedByEveryVerb) {
    struct Case {
        std::string code;
        std::function<int(std::string_view token)> run;
    };
    const std::vector<Case> verbs{
        {"TUNNEL_REFUSED", [&](std::string_view t) { return tunnel_command("tool-1", "sideways", t, env); }},
        {"DRIVE_POLL_REFUSED", [&](std::string_view t) { return drive_poll_command("tool-1", t, env); }},
        {"OWNER_SHUTDOWN_REFUSED", [&](std::string_view t) { return owner_shutdown_command("tool-1", t, env); }},
    };
    for (const auto& verb : verbs) {
        lines.clear();
        EXPECT_EQ(verb.run(tokens["tool-0"]), 1);
        EXPECT_EQ(lines, std::vector<std::string>{verb.code + ":tool-1: the link token belongs to tool-0"});
        lines.clear();
        EXPECT_EQ(verb.run(""), 1);
        EXPECT_EQ(lines, std::vector<std::string>{verb.code + ":tool-1: no instance holds this link token"});
    }
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(suspended.empty());
}

TEST_F(LinkVerbs, DrivePollPrintsEachFrameInClassOrderAndNamesWhatCameAlong) {
    const auto& token = tokens["tool-1"];
    ASSERT_TRUE(hubs::drive_attach_write(servers.drive_socket, "bob", "tool-1", token, "<attach/>"));
    ASSERT_TRUE(hubs::drive_activity_write(servers.drive_socket, "bob", "tool-1", token, "<activity/>"));
    ASSERT_TRUE(hubs::drive_write(servers.drive_socket, "bob", "tool-1", token, "<drive/>"));
    EXPECT_EQ(drive_poll_command("tool-1", token, env), 0);
    EXPECT_EQ(out, "<drive/>\n<activity/>\n<attach/>\n");
    EXPECT_EQ(last(), "DRIVE_DELIVERED:tool-1 owner=bob (+activity+attach)");

    out.clear();
    EXPECT_EQ(drive_poll_command("tool-1", token, env), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(last(), "DRIVE_EMPTY:tool-1 (no pending drive)");

    struct Case {
        bool activity, attach;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{{true, true, "ACTIVITY_DELIVERED:tool-1 owner=bob (+attach)"},
                                          {true, false, "ACTIVITY_DELIVERED:tool-1 owner=bob"},
                                          {false, true, "ATTACH_DELIVERED:tool-1 owner=bob"}}) {
        if (c.activity) {
            ASSERT_TRUE(hubs::drive_activity_write(servers.drive_socket, "bob", "tool-1", token, "a"));
        }
        if (c.attach) {
            ASSERT_TRUE(hubs::drive_attach_write(servers.drive_socket, "bob", "tool-1", token, "b"));
        }
        EXPECT_EQ(drive_poll_command("tool-1", token, env), 0);
        EXPECT_EQ(last(), c.line);
    }
}

TEST_F(LinkVerbs, DrivePollWithoutADaemonReportsTheFailedTake) {
    env.drive_socket = [this]() -> std::expected<std::string, std::string> {
        return (home.path / "nothing.sock").string();
    };
    EXPECT_EQ(drive_poll_command("tool-1", tokens["tool-1"], env), 1);
    EXPECT_TRUE(last().starts_with("DRIVE_POLL_FAIL:tool-1: ")) << last();
}

TEST_F(LinkVerbs, TheTunnelLooksAtItsDirectionOnlyOnceALiveTunnelResolved) {
    const auto& token = tokens["tool-1"];
    EXPECT_EQ(tunnel_command("tool-1", "sideways", token, env), 1);
    EXPECT_EQ(last(), "NO_TUNNEL:tool-1: no live tunnel (declare [shell.tunnel] + relink)");

    auto pair = hubs::tunnel_ensure(servers.tunnel_socket, "bob", "tool-1", token);
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(tunnel_command("tool-1", "sideways", token, env), 2);
    EXPECT_EQ(last(), "USAGE: api tunnel <id> <send|recv> --link <token> (got 'sideways')");
    EXPECT_EQ(tunnel_command("tool-1", "Send", token, env), 2);

    EXPECT_EQ(tunnel_command("tool-1", "send", token, env), 0);
    EXPECT_EQ(last(), "TUNNEL_SENT:tool-1 bytes=0");
    input = std::string("up\0", 3);
    EXPECT_EQ(tunnel_command("tool-1", "send", token, env), 0);
    EXPECT_EQ(last(), "TUNNEL_SENT:tool-1 bytes=3");
    auto at_owner = hubs::tunnel_recv(servers.tunnel_socket, pair->first);
    ASSERT_TRUE(at_owner);
    EXPECT_EQ(at_owner->bytes, std::string("up\0", 3));

    ASSERT_TRUE(hubs::tunnel_send(servers.tunnel_socket, pair->first, "abc", true));
    EXPECT_EQ(tunnel_command("tool-1", "recv", token, env), 0);
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(last(), "TUNNEL_RECV:tool-1 bytes=3 (eof)");
    EXPECT_EQ(tunnel_command("tool-1", "recv", token, env), 0);
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(last(), "TUNNEL_RECV:tool-1 bytes=0 (eof)");
}

TEST_F(LinkVerbs, OwnerShutdownIsFailClosedAndReportsTheShift) {
    const auto& token = tokens["tool-1"];
    node.reset();
    EXPECT_EQ(owner_shutdown_command("tool-1", token, env), 1);
    EXPECT_EQ(last(), "OWNER_SHUTDOWN_REFUSED:tool-1: no node identity — no grant can exist");
    node = std::string(64, 'a');
    granted = false;
    EXPECT_EQ(owner_shutdown_command("tool-1", token, env), 1);
    EXPECT_EQ(last(), "OWNER_SHUTDOWN_REFUSED:tool-1: can_shutdown not granted — the shell manifest's can_shutdown "
                      "flag is the only authoring path (no escalation)");
    EXPECT_TRUE(suspended.empty());

    granted = true;
    EXPECT_EQ(owner_shutdown_command("tool-1", token, env), 0);
    EXPECT_EQ(last(), "OWNER_SHUTDOWN:bob by tool-1 (active -> suspended)");
    shift = std::optional<std::pair<std::string, std::string>>();
    EXPECT_EQ(owner_shutdown_command("tool-1", token, env), 0);
    EXPECT_EQ(last(), "OWNER_SHUTDOWN_NOOP:bob (already resting)");
    shift = std::unexpected(std::string("locked"));
    EXPECT_EQ(owner_shutdown_command("tool-1", token, env), 1);
    EXPECT_EQ(last(), "OWNER_SHUTDOWN_FAIL:bob: locked");
    EXPECT_EQ(suspended, (std::vector<std::string>{"bob", "bob", "bob"}));
}

}  // namespace vyn::cli::api::link_verbs_test
