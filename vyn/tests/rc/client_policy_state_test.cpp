// The stale-client notice: which policies flag this client, what the notice
// says once the program file has been asked its version, and when it comes
// again.
#include <gtest/gtest.h>

#include <thread>

#include "vyn/cli/rc/client_policy_state.hpp"

namespace vyn::cli::rc {
namespace {

using namespace std::chrono_literals;

// Exercises the stale-client notice in two ways. The pure cases hand client_policy_notice literal
// policies, an identity, a role and an installed version, and compare the text. The polling cases
// go through Probed, which puts lambdas in place of the clock, the file key and the version probe:
// policies are stored, a poll starts the probe on its own thread, and a later poll takes the
// answer and yields a notice if there is a new one to show. The last case parses version answers
// and asks the real binary.
AttachClientPolicy stale_policy(std::string minimum, std::vector<AttachIntent> roles, std::string reason = "bug #1") {
    return AttachClientPolicy{std::move(minimum), {"linux"}, std::move(roles), std::move(reason)};
}

// The same 0.70.0 stands in the expected notice texts and is the answer expected of the real
// binary below, so a change of version has to reach all of them together.
const AttachClientIdentity ours{"0.70.0", "linux"};

// A session whose program file and version probe the test controls.
struct Probed {
    // Moves only when a test adds to it, so the 5 s limit between probes is crossed without any
    // real waiting.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    std::optional<std::string> answer = "0.70.0";
    // A different value means that the program file was replaced; nullopt stands for a file that
    // could not be read.
    std::optional<ProbeKey> key = ProbeKey{10, 1};
    int probes = 0;
    ClientPolicyState state;

    // The three lambdas capture this, so a Probed has to stay where it was built: a copied or
    // moved one would still call back into the first object. The path is never opened, since the
    // lambdas ignore their argument.
    explicit Probed(AttachIntent role) : state(client_policy_state_new(ours, role, std::filesystem::path("/x/vyn"))) {
        state.now = [this] { return clock; };
        state.read_key = [this](const std::optional<std::filesystem::path>&) { return key; };
        state.run_probe = [this](const std::optional<std::filesystem::path>&) {
            ++probes;
            return answer;
        };
    }
    // Polls until the probe's answer has been taken (it runs on its own thread).
    std::optional<std::string> poll_settled() {
        // This poll may start a probe. If it did not, the loop is skipped and its result is
        // returned as it is; otherwise polling goes on until state.probe is empty, for at most 500
        // sleeps of 2 ms, and the last poll's result is returned.
        auto notice = client_policy_poll(state);
        for (int i = 0; i < 500 && state.probe; ++i) {
            std::this_thread::sleep_for(2ms);
            notice = client_policy_poll(state);
        }
        return notice;
    }
};

TEST(RcClientPolicy, WhichPoliciesFlagThisClient) {
    // A policy for Control also covers a client that attached with Take, while the Viewer policy
    // on the next line leaves that client alone.
    EXPECT_TRUE(client_policy_notice({stale_policy("0.71.0", {AttachIntent::Control})}, ours, AttachIntent::Take, {}));
    EXPECT_FALSE(client_policy_notice({stale_policy("0.71.0", {AttachIntent::Viewer})}, ours, AttachIntent::Take, {}));
    EXPECT_FALSE(client_policy_notice({stale_policy("0.70", {AttachIntent::Control})}, ours, AttachIntent::Control, {}));
    EXPECT_FALSE(client_policy_notice({stale_policy("0.070.0", {AttachIntent::Control})}, ours, AttachIntent::Control, {}));
    // 0.71.0 for Control would flag this client; the reason made only of blanks is what holds the
    // notice back.
    EXPECT_FALSE(client_policy_notice({stale_policy("0.71.0", {AttachIntent::Control}, "  ")}, ours, AttachIntent::Control,
                                      {}));
    // The minimum is inclusive: a client at exactly 0.70.0 satisfies it.
    EXPECT_FALSE(client_policy_notice({stale_policy("0.70.0", {AttachIntent::Control})}, ours, AttachIntent::Control, {}));
}

TEST(RcClientPolicy, TheNoticeNamesEveryFlaggingPolicyAndTheAdvice) {
    // The middle policy is left out twice over: its role is Viewer, and 0.9.0 is below 0.70.0 when
    // the parts are compared as numbers (9 < 70), though not when compared as text.
    const std::vector<AttachClientPolicy> two{stale_policy("0.71.0", {AttachIntent::Control}, "first"),
                                              stale_policy("0.9.0", {AttachIntent::Viewer}, "skipped"),
                                              stale_policy("0.72.1", {AttachIntent::Control}, "second")};
    EXPECT_EQ(client_policy_notice(two, ours, AttachIntent::Control, std::nullopt),
              "ATTACH_CLIENT_STALE: running rc 0.70.0: first (fixed in 0.71.0); second (fixed in 0.72.1). Update the "
              "client on this node, then detach and reopen it. The endpoint can keep running.");
    // 0.72.0 meets the first minimum, 0.71.0, but not the second, 0.72.1. The installed file has
    // to meet every flagging policy before the advice changes from updating to reopening.
    EXPECT_EQ(client_policy_notice(two, ours, AttachIntent::Control, "0.72.0"),
              "ATTACH_CLIENT_STALE: running rc 0.70.0: first (fixed in 0.71.0); second (fixed in 0.72.1). Update the "
              "client on this node, then detach and reopen it. The endpoint can keep running.");
    EXPECT_EQ(client_policy_notice(two, ours, AttachIntent::Control, "0.72.1"),
              "ATTACH_CLIENT_STALE: running rc 0.70.0: first (fixed in 0.71.0); second (fixed in 0.72.1). A "
              "sufficient client is installed on this node; detach and reopen this client. The endpoint can keep "
              "running.");
}

TEST(RcClientPolicy, AProbedFileAnswersOnceAndAgainOnlyWhenSomethingChanged) {
    Probed probed(AttachIntent::Control);
    EXPECT_FALSE(client_policy_poll(probed.state));  // nothing flags yet
    EXPECT_EQ(probed.probes, 0);

    rc_store_client_policy(probed.state, {stale_policy("0.71.0", {AttachIntent::Control})});
    auto first = probed.poll_settled();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("Update the client on this node"), std::string::npos);
    EXPECT_EQ(probed.probes, 1);

    // The same policy again: probed again at once, the same text, not shown twice.
    rc_store_client_policy(probed.state, {stale_policy("0.71.0", {AttachIntent::Control})});
    // The clock has not moved since the first probe, so it is the storing of policies, not elapsed
    // time, that allows the second one.
    EXPECT_FALSE(probed.poll_settled());
    EXPECT_EQ(probed.probes, 2);

    // An update replaced the program file: within 5 s it is not asked again; after, it is.
    probed.key = ProbeKey{11, 2};
    probed.answer = "0.71.0";
    probed.clock += 1s;
    EXPECT_FALSE(probed.poll_settled());
    EXPECT_EQ(probed.probes, 2);
    // Now 6 s have passed since the second probe, so the changed key is acted on.
    probed.clock += 5s;
    auto updated = probed.poll_settled();
    ASSERT_TRUE(updated);
    // The policies are the same, but the answer 0.71.0 now meets the minimum, so the advice and
    // with it the text differ from the notice last shown, and it is shown again.
    EXPECT_NE(updated->find("A sufficient client is installed on this node; detach and reopen this client."),
              std::string::npos);
    EXPECT_EQ(probed.probes, 3);

    // An unchanged file is not probed again.
    probed.clock += 10s;
    EXPECT_FALSE(probed.poll_settled());
    EXPECT_EQ(probed.probes, 3);

    // Policies that stop flagging forget the notice; flagging again brings it back.
    rc_store_client_policy(probed.state, {});
    EXPECT_FALSE(probed.poll_settled());
    rc_store_client_policy(probed.state, {stale_policy("0.71.0", {AttachIntent::Control})});
    EXPECT_EQ(probed.poll_settled(), updated);
}

TEST(RcClientPolicy, AnUnreadableProgramFileStillGetsTheUpdateAdvice) {
    Probed probed(AttachIntent::Control);
    // With neither a key nor an answer there is no installed version to compare, so the notice
    // must still come and must not claim that a sufficient client is installed.
    probed.key = std::nullopt;
    probed.answer = std::nullopt;
    rc_store_client_policy(probed.state, {stale_policy("0.71.0", {AttachIntent::Control})});
    auto notice = probed.poll_settled();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("Update the client on this node, then detach and reopen it."), std::string::npos);
}

TEST(RcClientPolicy, TheVersionAnswerIsExactlyTwoWords) {
    EXPECT_EQ(client_version_of_answer("vyn 0.71.0\n"), "0.71.0");
    EXPECT_FALSE(client_version_of_answer("vyn 0.71.0 extra\n"));
    EXPECT_FALSE(client_version_of_answer("other 0.71.0"));
    // The version needs three parts, as a policy's minimum does; the line end in the first case is
    // tolerated.
    EXPECT_FALSE(client_version_of_answer("vyn 0.71"));
    EXPECT_FALSE(client_version_of_answer(""));
    // The real binary answers its own version.
    EXPECT_EQ(probe_client_version(VYN_BINARY), "0.70.0");
    EXPECT_FALSE(probe_client_version("/nonexistent/vyn"));
}

}  // namespace
}  // namespace vyn::cli::rc
