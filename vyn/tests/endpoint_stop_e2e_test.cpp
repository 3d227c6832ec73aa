// Taking hosted endpoints down through the built binary on a fresh home and a
// real daemon: a stop ends the session and its script and keeps the spool, a
// second stop finds no ready marker, a purge removes what is left; a purge
// refuses an online endpoint, aborts on "n", and with --force --yes stops and
// purges it; a shutdown ends the session and stamps it down; a rename carries
// the startup default and a purge drops it, so a daemon restart brings up no
// session under an old id; a stop asks the broker also when the record does
// not say the session is hosted; a bind the ending session makes during the
// teardown is refused and leaves no ready marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "binary_home.hpp"
#include "hosted_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::endpoint_stop_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

using test::HostedHome;
using test::hosted_adapter;
using StopHome = HostedHome;

void stop_e2e_adapter(const fs::path& dir, const fs::path& out) {
    hosted_adapter(dir, out);
}

TEST(EndpointStopE2e, StopThenPurgeAndAForcedPurgeOfHostedEndpoints) {
    StopHome h;
    h.keep_access_policy();
    const auto out = h.file("session.out");
    stop_e2e_adapter(h.file("testh"), out);
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    // ---- stop: the session and its script end, the spool stays.
    auto root_pid = h.bring_up("ep1");
    ASSERT_TRUE(root_pid);
    ASSERT_TRUE(eventually([&] { return fs::exists(h.dir("ep1") / ".idle"); }, 30s))
        << read_file(out.string() + ".hook");
    auto sent = test::run_vyn_with("hello\n", {"send", "ep1"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(eventually([&] { return read_file(out).find("ep1 line") != std::string::npos; }, 30s))
        << read_file(out) << h.log();
    const bool had_spool = fs::exists(h.dir("ep1") / "spool.db");
    auto stop = run_vyn({"endpoint", "stop", "ep1"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.err, "STOPPED:ep1\n");
    EXPECT_FALSE(h.hosts("ep1"));
    EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*root_pid); }, 10s));
    EXPECT_TRUE(h.stamped_down("ep1")) << read_file(h.dir("ep1") / "info.json");
    EXPECT_EQ(fs::exists(h.dir("ep1") / "spool.db"), had_spool);
    auto again = run_vyn({"endpoint", "stop", "ep1"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "STOPPED:ep1 (no ready marker)\n");
    auto purged = run_vyn({"endpoint", "purge", "ep1", "--yes"});
    EXPECT_EQ(purged.exit_code, 0) << purged.err;
    EXPECT_EQ(purged.err, "PURGED:ep1\n");
    EXPECT_FALSE(fs::exists(h.dir("ep1")));

    // ---- purge of an online endpoint: refused unasked, aborted on "n", then forced.
    ASSERT_TRUE(h.bring_up("ep2"));
    const std::string ep2_record = read_file(h.dir("ep2") / "info.json");
    auto refused = test::run_vyn_with("y\n", {"endpoint", "purge", "ep2"});
    EXPECT_EQ(refused.exit_code, 1) << refused.err << ep2_record;
    EXPECT_EQ(refused.err, "ERROR: 'ep2' is online \u2014 purge is offline-only. Stop it first (`vyn endpoint stop "
                           "ep2`) or pass --force to stop-then-purge.\n");
    auto declined = test::run_vyn_with("n\n", {"endpoint", "purge", "ep2", "--force"});
    EXPECT_EQ(declined.exit_code, 1);
    EXPECT_THAT(declined.err, ::testing::EndsWith("[y/N]: aborted \u2014 nothing purged\n"));
    EXPECT_TRUE(h.hosts("ep2"));
    EXPECT_TRUE(fs::exists(h.dir("ep2") / "info.json"));
    auto forced = run_vyn({"endpoint", "purge", "ep2", "--force", "--yes"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.err, "--force: stopping 'ep2' before purge ...\nPURGED:ep2\n");
    EXPECT_FALSE(h.hosts("ep2"));
    EXPECT_FALSE(fs::exists(h.dir("ep2")));
}

// A session whose hangup handler binds again, as a harness's start-up hook
// run late would: once a stop or shutdown began, that bind is refused, so no
// ready marker and no online record outlive the teardown, and the endpoint
// starts again afterwards.
TEST(EndpointStopE2e, TheEndingSessionsOwnBindLeavesNoReadyMarkerAfterAStop) {
    StopHome h;
    h.keep_access_policy();
    const auto out = h.file("session.out");
    const std::string rebind = fmt::format("'{}' api bind \"$1\" >> \"$out.trap\" 2>&1; exit 0", VYN_BINARY);
    hosted_adapter(h.file("testh"), out, fmt::format("trap '{0}' HUP\ntrap '{0}' TERM", rebind));
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    std::vector<sys::Pid> restarted;
    for (const std::string verb : {"stop", "shutdown"}) {
        const std::string id = "ep-" + verb;
        auto root_pid = h.bring_up(id);
        ASSERT_TRUE(root_pid);
        ASSERT_TRUE(eventually([&] { return fs::exists(h.dir(id) / ".idle"); }, 30s))
            << read_file(out.string() + ".hook");
        auto ended = run_vyn({"endpoint", verb, id});
        EXPECT_EQ(ended.exit_code, 0) << verb << ": " << ended.err;
        EXPECT_FALSE(h.hosts(id)) << verb;
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*root_pid); }, 10s)) << verb;
        // The handler ran, and its bind was turned away.
        EXPECT_THAT(read_file(out.string() + ".trap"), HasSubstr("BIND_IO: " + id + " is being stopped"))
            << verb;
        EXPECT_FALSE(fs::exists(h.dir(id) / "ready")) << verb;
        EXPECT_TRUE(h.stamped_down(id)) << verb << ": " << read_file(h.dir(id) / "info.json");
        fs::remove(out.string() + ".trap");

        auto started = run_vyn({"endpoint", "start", id});
        EXPECT_EQ(started.exit_code, 0) << verb << ": " << started.err;
        EXPECT_TRUE(eventually([&] { return h.hosts(id) && fs::exists(h.dir(id) / "ready"); }, 30s))
            << verb << ": " << h.log();
        if (auto pid = HostedHome::started_pid(started.err)) restarted.push_back(*pid);
    }
    // The sessions' handlers bind once more as the node stops. They end
    // before the home goes: a bind that found no home would start a daemon
    // there and make it again.
    auto stopped = run_vyn({"node", "stop", "--force"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    for (const auto pid : restarted)
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(pid); }, 10s)) << pid;
}

TEST(EndpointStopE2e, ShutdownEndsTheHostedSessionAndStampsItDown) {
    StopHome h;
    h.keep_access_policy();
    stop_e2e_adapter(h.file("testh"), h.file("session.out"));
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    ASSERT_TRUE(h.bring_up("ep3"));
    auto shutdown = run_vyn({"endpoint", "shutdown", "ep3"});
    EXPECT_FALSE(h.hosts("ep3"));
    EXPECT_TRUE(h.stamped_down("ep3")) << read_file(h.dir("ep3") / "info.json");
    EXPECT_EQ(shutdown.exit_code, 0) << shutdown.err;
    EXPECT_THAT(shutdown.err, HasSubstr("SHUTDOWN:ep3 (Active -> Suspended)"));
}

TEST(EndpointStopE2e, RenameAndPurgeCarryTheStartupDefaultAndAStopEndsASessionItsRecordLost) {
    StopHome h;
    h.keep_access_policy();
    stop_e2e_adapter(h.file("testh"), h.file("session.out"));
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    auto startup_ids = [&] {
        std::vector<std::string> ids;
        for (const auto& e : daemon::daemon_config_read(h.home() / "daemon.json").startup_endpoints)
            ids.push_back(e.id);
        return ids;
    };
    for (const char* id : {"bot2", "bot4"}) {
        EXPECT_EQ(run_vyn({"endpoint", "create", id, "--adapter", "testh"}).exit_code, 0);
        auto marked = run_vyn({"endpoint", "auto-start", id});
        EXPECT_EQ(marked.exit_code, 0) << marked.err;
    }
    auto renamed = run_vyn({"endpoint", "rename", "bot2", "bot3"});
    EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
    auto purged = run_vyn({"endpoint", "purge", "bot4", "--yes"});
    EXPECT_EQ(purged.exit_code, 0) << purged.err;
    EXPECT_EQ(purged.err, "PURGED:bot4\n");
    EXPECT_THAT(startup_ids(), ::testing::ElementsAre("bot3"));

    // The restart brings up the renamed endpoint and nothing under the old or
    // the purged id.
    ASSERT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
    node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;
    ASSERT_TRUE(eventually([&] { return h.hosts("bot3"); }, 30s)) << h.log();
    // The line is written once the launch has answered, which may be after
    // the broker already lists the session.
    EXPECT_TRUE(eventually(
        [&] { return h.log().find("ENDPOINT_AUTOSTART:bot3 adapter=testh") != std::string::npos; }, 10s))
        << h.log();
    EXPECT_FALSE(h.hosts("bot2"));
    EXPECT_FALSE(h.hosts("bot4"));
    EXPECT_FALSE(fs::exists(h.dir("bot2")));
    EXPECT_FALSE(fs::exists(h.dir("bot4")));

    // A record gone from under a running session does not make the stop claim
    // what it did not do: the broker's list is asked and the session ends.
    ASSERT_TRUE(eventually([&] { return fs::exists(h.dir("bot3") / "info.json"); }, 30s));
    fs::remove(h.dir("bot3") / "info.json");
    auto stop = run_vyn({"endpoint", "stop", "bot3"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_THAT(stop.err, ::testing::StartsWith("STOPPED:bot3"));
    EXPECT_FALSE(h.hosts("bot3"));
}

}  // namespace vyn::endpoint_stop_e2e_test
