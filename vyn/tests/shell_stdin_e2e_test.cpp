// A "stdin" shell against a real daemon: the shell host opens the shell's
// broker session, and the channel's pump delivers spooled rows into the
// binary's standard input, where `cat` hands them back as session output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <variant>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::shell_stdin_e2e_test {

using namespace std::chrono_literals;
using test::run_vyn;

std::optional<wire::SessionInfo> session_of(wire::BrokerClient& client, std::string_view endpoint) {
    auto sessions = wire::broker_sessions(client);
    if (!sessions) return std::nullopt;
    for (const auto& s : *sessions)
        if (s.endpoint == endpoint) return s;
    return std::nullopt;
}

TEST(ShellStdinE2e, PumpedRowsReachTheShellsSessionUntilItIsGone) {
    test::BinaryHome h;
    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const auto broker_name = daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Broker);

    const auto root = store::endpoint_root_dir_in(h.home());
    const auto name = store::shell_create(root, "o", "tool", std::nullopt).value();
    ASSERT_EQ(name, "tool-0");
    const auto dir = root / "o" / "shells" / name;
    auto env = daemon::shell_host_env();
    std::vector<std::string> lines;
    env.emit = [&](std::string_view line) { lines.emplace_back(line); };
    hubs::Shell section;
    section.command_receipt = runtime::manifest::CommandReceipt::Stdin;
    section.spawn = "cat";

    auto pid = hubs::shell_spawn({root, "o", name, "tool", std::nullopt, section}, env);
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_GT(*pid, 0u);
    EXPECT_EQ(store::shell_launch_load(dir)->pid, *pid);

    auto client = wire::broker_connect_with_reader(broker_name, wire::now_unix_ms(), 5s, true);
    ASSERT_TRUE(client) << client.error().text();
    auto session = session_of(*client, "o/shells/tool-0");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->pid, *pid);

    // Nothing queued: nothing to deliver.
    EXPECT_EQ(hubs::shellchan_deliver_stdin(root, "o", name, env), 0u);

    auto viewer = wire::broker_connect_with_reader(broker_name, wire::now_unix_ms(), 5s, true);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(wire::broker_subscribe_viewer(*viewer, session->session_id, 0, std::nullopt));
    std::optional<wire::SizeEvent> size;
    while (!size) {
        auto msg = wire::brain_event_loop(*viewer, wire::broker_deadline_instant(*viewer));
        ASSERT_TRUE(msg) << msg.error().text();
        if (auto* s = std::get_if<wire::SizeEvent>(&*msg)) size = *s;
    }
    EXPECT_EQ(size->rows, 24);
    EXPECT_EQ(size->cols, 512);

    const auto token = hubs::shell_link_token_read(dir).value();
    const auto line = hubs::link_stamp(hubs::link_key_derive(token), "hello from the owner");
    ASSERT_TRUE(hubs::shell_spool_append(root, "o", name, line));
    auto delivered = hubs::shellchan_deliver_stdin(root, "o", name, env);
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, 1u);
    EXPECT_TRUE(store::spool_peek_pending(dir).value().empty());
    EXPECT_EQ(lines.back(), fmt::format("ATTACH_INTENT_CHOSEN: site=shell_channel session={} intent=control "
                                        "from_seq=0 cold=true gen=0",
                                        session->session_id));
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (seen.find(line) == std::string::npos && std::chrono::steady_clock::now() < until) {
        auto msg = wire::brain_event_loop(*viewer, wire::broker_deadline_instant(*viewer));
        ASSERT_TRUE(msg) << msg.error().text() << "; seen: " << seen;
        if (auto* out = std::get_if<wire::OutputMsg>(&*msg)) seen += out->bytes;
    }
    EXPECT_NE(seen.find(line), std::string::npos) << seen;

    // The session gone, the next row stays queued and the pump says why.
    ASSERT_TRUE(wire::broker_session_teardown(*client, session->session_id, std::nullopt));
    ASSERT_TRUE(test_support::eventually([&] { return !session_of(*client, "o/shells/tool-0"); }, 10s));
    ASSERT_TRUE(hubs::shell_spool_append(root, "o", name, "later"));
    auto orphaned = hubs::shellchan_deliver_stdin(root, "o", name, env);
    ASSERT_FALSE(orphaned);
    EXPECT_EQ(orphaned.error(), "no broker session for o/shells/tool-0 (shell offline?)");
    EXPECT_EQ(store::spool_peek_pending(dir).value().size(), 1u);

    viewer = std::unexpected(wire::IoError{});
    client = std::unexpected(wire::IoError{});
    auto stop = run_vyn({"node", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
}

}  // namespace vyn::shell_stdin_e2e_test
