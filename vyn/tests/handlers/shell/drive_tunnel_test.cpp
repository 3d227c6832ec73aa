// `vyn shell drive` and `vyn shell tunnel` on fixture shells of a registered
// shell adapter, against hubs served on scratch sockets.
#include "vyn/cli/handlers/shell/drive_tunnel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/hubs/drivehub/drive_client.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/tunnelhub/tunnel_client.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/hub_servers.hpp"

namespace vyn::cli::shell_drive_tunnel_test {

namespace fs = std::filesystem;

void put_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class ShellHubVerbs : public ::testing::Test {
  protected:
    ShellHubVerbs() {
        env.root = home.path / "endpoints";
        env.link.adapters = home.path / "adapters";
        env.link.drive_write = [this](std::string_view owner, std::string_view shell, std::string_view token,
                                      std::string_view event) {
            return hubs::drive_write(servers.drive_socket, owner, shell, token, event);
        };
        env.caller = [] { return std::optional<std::string>(); };
        env.ensure_daemon = []() -> std::expected<void, std::string> { return {}; };
        env.tunnel_socket = [this]() -> std::expected<std::string, std::string> { return servers.tunnel_socket; };
        env.remote_drive = [this](std::string_view owner, std::string_view node, std::string_view shell,
                                  std::string_view type, std::string_view payload) {
            remote.push_back(fmt::format("{}|{}|{}|{}|{}", owner, node, shell, type, payload));
            return 0;
        };
        env.read_input = [this]() -> std::expected<std::string, std::string> { return input; };
        env.write_output = [this](std::string_view bytes) { out += bytes; };
        env.line = [this](std::string_view text) { lines.emplace_back(text); };
        put_text(env.link.adapters / "tool" / "record.toml",
                 "name = \"tool\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
                 "registered_at_ms = 1\nactive = true\n");
        put_text(env.link.adapters / "tool" / "manifest.toml",
                 "[adapter]\nname = \"tool\"\nkind = \"shell\"\nversion = \"1.0.0\"\n"
                 "min_vyn_core_version = \"0.70.0\"\n\n"
                 "[shell]\nspawn = \"sleep 30\"\n\n[shell.drive]\ntypes = [\"cursor\"]\n\n"
                 "[shell.tunnel]\nenable = true\n");
        put_text(env.root / "bob" / "info.json", "{}");
    }
    // A shell of bob's, online when asked, with a link token either way.
    std::string make_shell(bool online) {
        auto name = store::shell_create(env.root, "bob", "tool", std::nullopt).value();
        const auto dir = env.root / "bob" / "shells" / name;
        tokens[name] = hubs::link_token_mint();
        put_text(dir / std::string(hubs::link_token_file), tokens[name]);
        if (online) {
            EXPECT_TRUE(store::shell_info_update(dir, [](store::ShellInfo& i) { i.status = "online"; }));
        }
        return name;
    }
    int drive(std::string ref, std::string type, std::optional<std::string> owner = "bob") {
        return shell_drive_run(shell_action::Drive{std::move(ref), std::move(type), "payload-1", std::move(owner)},
                               env);
    }
    int tunnel(std::string ref, std::string direction) {
        return shell_tunnel_run(shell_action::Tunnel{std::move(ref), std::move(direction), "bob"}, env);
    }
    std::string last() const { return lines.empty() ? std::string() : lines.back(); }

    test_support::TempDir home;
    vyn::testing::hubs::HubServers servers{home.path};
    ShellHubVerbEnv env;
    std::map<std::string, std::string> tokens;
    std::vector<std::string> remote;
    std::vector<std::string> lines;
    std::string input;
    std::string out;
};

TEST_F(ShellHubVerbs, ADriveLandsInTheOnlineShellsSlotUnderItsLinkToken) {
    const auto shell = make_shell(true);
    EXPECT_EQ(drive(shell, "cursor"), 0);
    EXPECT_EQ(last(), fmt::format("SHELL_DRIVEN:{} type=cursor (latest-wins slot; drains via api drive-poll --link)",
                                  shell));
    auto taken = hubs::drive_take(servers.drive_socket, "bob", shell, tokens[shell]);
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_TRUE(taken->frame);
    EXPECT_NE(taken->frame->find("payload-1"), std::string::npos) << *taken->frame;
}

TEST_F(ShellHubVerbs, DriveOutcomesAndRefusals) {
    const auto offline = make_shell(false);
    const auto online = make_shell(true);
    struct Case {
        std::string ref, type;
        std::optional<std::string> owner;
        int code;
        std::string line;
    };
    const std::vector<Case> cases{
        {offline, "cursor", "bob", 0,
         fmt::format("DRIVE_DROPPED:{} type=cursor (shell offline — drive is never spooled)", offline)},
        {"ghost", "cursor", "bob", 1, "NO_SHELL:ghost: no such instance for bob"},
        {online, "beep", "bob", 1,
         fmt::format("SHELL_DRIVE_FAIL:{}: unknown drive-type 'beep' — the shell's drive vocabulary is [cursor]",
                     online)},
        {online, "cursor", std::nullopt, 1, "NO_SELF: shell drive needs an owner (--owner <id> or $QAV_SESSION_ID)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drive(c.ref, c.type, c.owner), c.code) << c.ref;
        EXPECT_EQ(last(), c.line);
    }
    EXPECT_EQ(hubs::drive_take(servers.drive_socket, "bob", online, tokens[online]).value(), hubs::DriveResult{});

    EXPECT_EQ(drive("tool-9@nodeB", "cursor"), 0);
    EXPECT_EQ(remote, std::vector<std::string>{"bob|nodeB|tool-9|cursor|payload-1"});
}

TEST_F(ShellHubVerbs, TheTunnelCarriesStdinToTheShellEndAndDrainsTheOwnerEnd) {
    const auto shell = make_shell(true);
    EXPECT_EQ(tunnel(shell, "sideways"), 1);
    EXPECT_EQ(last(), fmt::format("NO_TUNNEL:{}: no live tunnel for bob (offline, or the shell declares no "
                                  "[shell.tunnel])",
                                  shell));
    auto pair = hubs::tunnel_ensure(servers.tunnel_socket, "bob", shell, tokens[shell]);
    ASSERT_TRUE(pair) << pair.error();

    EXPECT_EQ(tunnel(shell, "sideways"), 2);
    EXPECT_EQ(last(), "USAGE: shell tunnel <ref> <send|recv> (got 'sideways')");
    EXPECT_EQ(tunnel(shell, "send"), 0);
    EXPECT_EQ(last(), fmt::format("TUNNEL_SENT:{} bytes=0", shell));
    input = "to-shell";
    EXPECT_EQ(tunnel(shell, "send"), 0);
    EXPECT_EQ(hubs::tunnel_recv(servers.tunnel_socket, pair->second).value().bytes, "to-shell");

    ASSERT_TRUE(hubs::tunnel_send(servers.tunnel_socket, pair->second, "xyz", true));
    EXPECT_EQ(tunnel(shell, "recv"), 0);
    EXPECT_EQ(out, "xyz");
    EXPECT_EQ(last(), fmt::format("TUNNEL_RECV:{} bytes=3 (eof)", shell));

    // A relinked shell's new token no longer resolves the old tunnel.
    put_text(env.root / "bob" / "shells" / shell / std::string(hubs::link_token_file), hubs::link_token_mint());
    EXPECT_EQ(tunnel(shell, "recv"), 1);
    EXPECT_TRUE(last().starts_with("NO_TUNNEL:")) << last();
}

}  // namespace vyn::cli::shell_drive_tunnel_test
