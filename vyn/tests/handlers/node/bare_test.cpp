// A bare `vyn node`, and its alias `vyn daemon`, are `vyn node status`: the
// same output and exit code, with and without --json, and through the status
// handler itself (its rc-hitch diversion answers for all three).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::node_bare_test {
namespace {

using Words = std::vector<std::string>;

TEST(BareNode, AnswersExactlyAsNodeStatus) {
    test::BinaryHome home;
    for (const Words& global : {Words{}, Words{"--json"}}) {
        Words status = global;
        status.insert(status.end(), {"node", "status"});
        const test::Run expected = test::run_vyn(status);
        for (const char* bare : {"node", "daemon"}) {
            Words words = global;
            words.push_back(bare);
            SCOPED_TRACE(::testing::PrintToString(words));
            const test::Run run = test::run_vyn(words);
            EXPECT_EQ(run.exit_code, expected.exit_code);
            EXPECT_EQ(run.out, expected.out);
            EXPECT_EQ(run.err, expected.err);
        }
    }

    // The diversion only the status handler knows: the same document for all three.
    test_support::ScopedEnv diag("VYN_RC_HITCH_DIAG", "1");
    for (const Words& words : {Words{"node"}, Words{"daemon"}, Words{"node", "status"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const test::Run run = test::run_vyn(words);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const auto doc = nlohmann::ordered_json::parse(run.out);
        EXPECT_EQ(doc["diagnostic"], "rc-hitch");
        EXPECT_TRUE(doc.contains("probe_error"));
    }
}

}  // namespace
}  // namespace vyn::cli::node_bare_test
