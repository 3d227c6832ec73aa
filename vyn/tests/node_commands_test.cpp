// The refusals of `vyn node stop`: who counts as an endpoint's caller, and the
// texts of the two guards.
#include <gtest/gtest.h>

#include "vyn/cli/handlers/node/stop.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli {
namespace {

using test_support::ScopedEnv;

struct CleanCaller {
    ScopedEnv a{"QAV_SESSION_ID", nullptr}, b{"VYN_AGENT_ID", nullptr}, c{"VYN_ENDPOINT_ID", nullptr};
};

TEST(NodeStopGuards, CallerEvidence) {
    CleanCaller clean;
    const std::vector<HostedSessionRef> hosted{{"alpha", 100}, {"beta", std::nullopt}, {"gamma", 300}};
    EXPECT_FALSE(caller_endpoint_evidence(hosted, {400, 1}));
    // A hosted session among the ancestors marks the caller.
    auto inside = caller_endpoint_evidence(hosted, {400, 300, 1});
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->kind, CallerEvidence::Kind::HostedSession);
    EXPECT_EQ(inside->name, "gamma");
    {
        // The variables come first, in their order; an empty one does not count.
        ScopedEnv empty("QAV_SESSION_ID", "");
        ScopedEnv endpoint("VYN_ENDPOINT_ID", "x");
        ScopedEnv agent("VYN_AGENT_ID", "y");
        auto env = caller_endpoint_evidence(hosted, {300});
        ASSERT_TRUE(env);
        EXPECT_EQ(env->kind, CallerEvidence::Kind::EnvVar);
        EXPECT_EQ(env->name, "VYN_AGENT_ID");
    }
}

TEST(NodeStopGuards, RefusalTexts) {
    EXPECT_FALSE(broker_stop_guard(std::nullopt, {"alpha"}));
    EXPECT_EQ(
        *broker_stop_guard(CallerEvidence{CallerEvidence::Kind::HostedSession, "gamma"}, {"alpha", "gamma"}),
        "a broker-stopping command is never run by an vyn endpoint (this process runs inside hosted session "
        "'gamma'). this would kill the running session(s) of all 2 vyn-hosted endpoint(s) on this node, "
        "including your own: alpha, gamma. No flag overrides this, `--force` included. run this from a "
        "terminal of your own — a shell that is not descended from an agent's hosted session");
    EXPECT_FALSE(hosted_sessions_refusal({}, false));
    EXPECT_FALSE(hosted_sessions_refusal({"alpha", "beta"}, true));
    EXPECT_EQ(
        *hosted_sessions_refusal({"alpha", "beta"}, false),
        "the daemon is hosting 2 live session(s) that stopping would kill: alpha, beta. Re-run with `vyn "
        "node stop --force` to stop anyway — they come back on the next `vyn node start` — or leave the "
        "daemon running.");
}

}  // namespace
}  // namespace vyn::cli
