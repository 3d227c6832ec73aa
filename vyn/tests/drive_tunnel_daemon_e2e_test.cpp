// The drive and tunnel hubs of a real daemon, reached the way a shell's
// program and its owner reach them: the binary's `api drive-poll` and
// `api tunnel` with the shell's link token, and `shell tunnel` as the owner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/hubs/drivehub/drive_client.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/tunnelhub/tunnel_client.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::drive_tunnel_daemon_e2e_test {

using test::run_vyn;

TEST(DriveTunnelDaemonE2e, AShellDrainsItsDriveSlotAndCrossesItsTunnelThroughTheDaemon) {
    test::BinaryHome h;
    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const auto drive = daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Drive);
    const auto tunnel = daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Tunnel);

    const auto root = store::endpoint_root_dir_in(h.home());
    std::filesystem::create_directories(root / "o");
    std::ofstream(root / "o" / "info.json") << "{}";
    const auto name = store::shell_create(root, "o", "tool", std::nullopt).value();
    const auto token = hubs::link_token_mint();
    std::ofstream(root / "o" / "shells" / name / std::string(hubs::link_token_file)) << token;

    ASSERT_TRUE(hubs::drive_write(drive, "o", name, token, "<drive type=\"cursor\"/>"));
    // The daemon also pushes the owner's busy or idle state into the slot
    // whenever its watch passes, which may come with either poll: the drive
    // frame is what must come once.
    auto polled = run_vyn({"api", "drive-poll", name, "--link", token});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_TRUE(polled.out.starts_with("<drive type=\"cursor\"/>\n")) << polled.out;
    EXPECT_TRUE(polled.err.starts_with("DRIVE_DELIVERED:" + name + " owner=o")) << polled.err;
    auto again = run_vyn({"api", "drive-poll", name, "--link", token});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out.find("<drive type=\"cursor\"/>"), std::string::npos) << again.out;
    EXPECT_FALSE(again.err.starts_with("DRIVE_DELIVERED:")) << again.err;

    // The daemon opens the pair on its own loopback row.
    auto pair = hubs::tunnel_ensure(tunnel, "o", name, token);
    ASSERT_TRUE(pair) << pair.error();
    ASSERT_TRUE(hubs::tunnel_send(tunnel, pair->first, "from-owner", false));
    std::string got;
    test::Run recv;
    for (int i = 0; i < 100 && got.size() < 10; ++i) {
        recv = run_vyn({"api", "tunnel", name, "recv", "--link", token});
        ASSERT_EQ(recv.exit_code, 0) << recv.err;
        got += recv.out;
    }
    EXPECT_EQ(got, "from-owner");

    const std::string input = "to-shell";
    auto sent = test::run_vyn_input({"shell", "tunnel", name, "send", "--owner", "o"}, &input);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.err, "TUNNEL_SENT:" + name + " bytes=8\n");
    std::string at_shell;
    for (int i = 0; i < 400 && at_shell.size() < 8; ++i) {
        auto r = hubs::tunnel_recv(tunnel, pair->second);
        ASSERT_TRUE(r) << r.error();
        at_shell += r->bytes;
        if (at_shell.size() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(at_shell, "to-shell");
    (void)run_vyn({"node", "stop"});
}

}  // namespace vyn::drive_tunnel_daemon_e2e_test
