// The byte tap of a real daemon's hosted session: with VYN_OBS_BYTE_TAP set,
// what the terminal wrote, the output frames its controller was sent and the
// repaint a viewer attaching from the start was sent land in the session's
// tap files below logs/obs, as hexadecimal lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/spawn_records.hpp"

namespace vyn::obs_tap_daemon_e2e_test {
namespace {

using test_support::eventually;
using test_support::read_file;
using namespace std::chrono_literals;

TEST(ObsTapDaemon, TheBrokerTapsRawBytesFramesAndRepaintsOfASession) {
    test_support::ScopedEnv tap("VYN_OBS_BYTE_TAP", "");
    test::BinaryHome h;
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto broker = daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Broker);
    auto controller = wire::broker_connect_with_reader(broker, 0, 5s, true);
    ASSERT_TRUE(controller) << controller.error().text();

    wire::SpawnReq sh;
    sh.program = "sh";
    sh.args = {"-c", "printf tap-me; exec sleep 30"};
    sh.rows = 24;
    sh.cols = 80;
    auto spawned = wire::broker_spawn(*controller, sh);
    ASSERT_TRUE(spawned) << spawned.error().text();
    const auto obs = h.home() / "logs" / "obs";
    const auto file = [&](std::string_view label) {
        return obs / fmt::format("tap-{}-{}.log", spawned->session_id, label);
    };
    const std::string hex = "7461702d6d65";  // "tap-me"
    for (const auto* label : {"raw", "frame"})
        EXPECT_TRUE(eventually([&] { return read_file(file(label)).find(hex) != std::string::npos; }, 20s))
            << label << ": " << read_file(file(label));
    const auto raw = read_file(file("raw"));
    EXPECT_TRUE(raw.starts_with("t=")) << raw;
    EXPECT_NE(raw.find(" n="), std::string::npos) << raw;

    auto viewer = wire::broker_connect_with_reader(broker, 0, 5s, true);
    ASSERT_TRUE(viewer) << viewer.error().text();
    ASSERT_TRUE(wire::broker_subscribe_viewer(*viewer, spawned->session_id, 0, std::nullopt));
    EXPECT_TRUE(eventually([&] { return read_file(file("repaint")).find(hex) != std::string::npos; }, 20s))
        << read_file(file("repaint"));

    auto stopped = test::run_vyn({"node", "stop", "--force"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace
}  // namespace vyn::obs_tap_daemon_e2e_test
