// The daemon's service host as the broker's adapter apply uses it: a quiesce
// that reports whether the ground is clear, and a release that lets the
// service run again and says what the reconcile did.
#include "vyn/daemon/hubs/service_hub_wiring.hpp"

#include <gtest/gtest.h>

#include "vyn/testing/hubs/service_fixture.hpp"

namespace vyn::daemon {
namespace {

namespace svc = hubs::servicehost;

TEST(DaemonServiceHub, QuiesceAndReleaseFollowTheAdaptersDeclaredGrace) {
    testing::hubs::ServiceHome home;
    home.script("a", "svc.sh", "exec sleep 30\n");
    home.adapter("a", "command = \"{adapter_dir}/svc.sh\"\nstart = \"boot\"\nstop_grace_ms = 200");
    auto log = std::make_shared<testing::hubs::LineLog>();
    auto host = svc::service_host_new(home.home(), log);
    DaemonServiceHub hub(host);

    auto idle = hub.quiesce("a");
    EXPECT_TRUE(idle.stopped);
    EXPECT_EQ(idle.outcome, "NotRunning");
    EXPECT_TRUE(svc::service_held(*host, "a"));
    EXPECT_EQ(hub.release("a"), std::vector<std::string>{"Started"});
    EXPECT_FALSE(svc::service_held(*host, "a"));

    // The service ignores the marker: forced after the manifest's 200 ms.
    auto forced = hub.quiesce("a");
    EXPECT_TRUE(forced.stopped);
    EXPECT_EQ(forced.outcome, "ForceKilled");
    EXPECT_TRUE(log->wait_for("SERVICE_FORCE_KILL:a: no cooperative exit within 200ms\n"));
    EXPECT_EQ(hub.release("a"), std::vector<std::string>{"Started"});
    EXPECT_TRUE(svc::service_supervised(*host, "a"));

    EXPECT_EQ(service_release_message("a", {"a:p", svc::ServiceOutcome::Held}), "a:p Held");
    EXPECT_EQ(service_release_message("a", {"a", svc::ServiceOutcome::StartupFault, "no"}),
              "StartupFault (no)");
}

}  // namespace
}  // namespace vyn::daemon
