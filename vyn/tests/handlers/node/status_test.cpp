// The rc-hitch diversion of `vyn node status`: the document built from the
// probe's outcome, and the command through the built binary with and without
// a running daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/handlers/node/status.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::node_status_test {

using Json = nlohmann::ordered_json;

// Pins the order of members as well as their values: ordered_json keeps insertion order and
// keys_of reads it back. The first test hands rc_hitch_document lambdas in place of the probe, so
// failure, success and a clashing member need no daemon. The second runs the program in one
// BinaryHome, and its steps depend on their order: ask with no daemon, start the node, ask again,
// stop it.
std::vector<std::string> keys_of(const Json& doc) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items())
        keys.push_back(k);
    return keys;
}

TEST(RcHitchDocument, ProbeOutcomeDecidesDocumentAndCode) {
    auto failed =
        rc_hitch_document([] { return std::expected<Json, std::string>(std::unexpected("refused")); });
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(keys_of(failed.doc),
              (std::vector<std::string>{"diagnostic", "probe_error", "query_elapsed_ms"}));
    EXPECT_EQ(failed.doc["diagnostic"], "rc-hitch");
    EXPECT_EQ(failed.doc["probe_error"], "refused");
    EXPECT_TRUE(failed.doc["query_elapsed_ms"].is_number_unsigned());

    Json reply = Json::object();
    reply["net_enabled"] = true;
    reply["broker_pid"] = 7;
    // On success the reply's own members come first and the elapsed time is appended; no
    // diagnostic member is added.
    auto answered = rc_hitch_document([&] { return std::expected<Json, std::string>(reply); });
    EXPECT_EQ(answered.code, 0);
    EXPECT_EQ(keys_of(answered.doc),
              (std::vector<std::string>{"net_enabled", "broker_pid", "query_elapsed_ms"}));

    // A reply that already names the member keeps it in its place, overwritten.
    Json named = Json::object();
    // The old value is a string, so the number check below can pass only if it was overwritten.
    named["query_elapsed_ms"] = "stale";
    named["broker_pid"] = 7;
    auto replaced = rc_hitch_document([&] { return std::expected<Json, std::string>(named); });
    EXPECT_EQ(keys_of(replaced.doc), (std::vector<std::string>{"query_elapsed_ms", "broker_pid"}));
    EXPECT_TRUE(replaced.doc["query_elapsed_ms"].is_number_unsigned());
}

TEST(RcHitchCommand, AnswersWithoutAndWithADaemon) {
    test::BinaryHome h;
    {
        test_support::ScopedEnv diag("VYN_RC_HITCH_DIAG", "1");
        auto none = test::run_vyn({"node", "status"});
        EXPECT_EQ(none.exit_code, 1) << none.err;
        auto doc = Json::parse(none.out);
        EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"diagnostic", "probe_error", "query_elapsed_ms"}));
        EXPECT_EQ(doc["diagnostic"], "rc-hitch");
        // A looser check than in the first test; nlohmann counts unsigned numbers as integers too.
        EXPECT_TRUE(doc["query_elapsed_ms"].is_number_integer());
        // Pretty-printed output: the closing brace stands on its own line, followed by one
        // newline.
        EXPECT_TRUE(none.out.ends_with("\n}\n"));
    }
    {
        // Any other value leaves the status command as it is.
        test_support::ScopedEnv diag("VYN_RC_HITCH_DIAG", "true");
        auto other = test::run_vyn({"node", "status"});
        EXPECT_EQ(other.exit_code, 0) << other.err;
        EXPECT_TRUE(other.out.starts_with("daemon: not running\n")) << other.out;
    }
    auto start = test::start_node();
    // The live block needs a daemon to answer, so the test ends here if none started.
    ASSERT_EQ(start.exit_code, 0) << start.err;
    {
        test_support::ScopedEnv diag("VYN_RC_HITCH_DIAG", "1");
        auto live = test::run_vyn({"--json", "node", "status"});
        EXPECT_EQ(live.exit_code, 0) << live.out << live.err;
        auto doc = Json::parse(live.out);
        auto keys = keys_of(doc);
        ASSERT_FALSE(keys.empty());
        // The daemon's reply may hold other members, so only the last place is pinned.
        EXPECT_EQ(keys.back(), "query_elapsed_ms");
        EXPECT_EQ(doc["diagnostic"], "rc-hitch");
        EXPECT_TRUE(doc.contains("broker_pid")) << live.out;
    }
    // Stops the daemon before h goes out of scope, so it does not outlive its home.
    EXPECT_EQ(test::run_vyn({"node", "stop"}).exit_code, 0);
}

}  // namespace vyn::cli::node_status_test
