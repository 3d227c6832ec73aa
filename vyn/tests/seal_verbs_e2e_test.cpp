// The seal verbs of the built binary against this build's daemon, whose
// broker has no ceremony yet: a mint is told the daemon predates the verb and
// a shortform mint records the ceremony as unreachable. The read verbs answer
// from the stores alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/seal/seal_store.hpp"

namespace vyn::test::seal_verbs_e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SealVerbsE2e, AMintAgainstTodaysDaemonIsToldItPredatesTheCeremony) {
    BinaryHome home;
    home.keep_access_policy();
    // alice's record names her anchor subnet, which binds without a registry.
    const auto dir = *store::endpoint_dir_in(store::endpoint_root_dir_in(home.home()), "alice");
    std::filesystem::create_directories(dir);
    auto info = store::info_json_new("alice", "1", 1, "s", "agent");
    info.home_subnet = "lab";
    std::ofstream(store::info_json_in(dir)) << *store::info_json_text(info);

    ASSERT_EQ(start_node().exit_code, 0);
    auto minted = run_vyn_with("the decision\n", {"seal", "mint", "--minter", "alice"});
    EXPECT_EQ(minted.exit_code, 1);
    EXPECT_EQ(minted.out, "");
    EXPECT_THAT(minted.err, HasSubstr("this node's daemon does not know how to run a seal ceremony ("));
    EXPECT_THAT(minted.err,
                HasSubstr(") — it predates the ceremony verb. Restart the daemon onto the current build"));

    auto shortform = run_vyn_with("the decision", {"seal", "mint", "--minter", "alice", "--from-shortform"});
    EXPECT_EQ(shortform.exit_code, 1);
    const auto results = store::dispatch_results_read(dir);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().from, "alice");
    EXPECT_EQ(results.front().status, store::DispatchStatus::seal_refused("SEAL_CEREMONY_UNREACHABLE"));

    // A bad minter never reaches the daemon nor any endpoint's files.
    auto bad = run_vyn_with("x", {"seal", "mint", "--minter", "../alice", "--from-shortform"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(bad.err, ::testing::StartsWith("INVALID_ID:../alice: "));
    EXPECT_EQ(store::dispatch_results_read(dir).size(), 1u);

    // The read verbs: a record written here, verified with echo's line feed.
    store::SealStore seals;
    store::SealRecord record{
        "k3m9x2pq7d", store::seal_content_hash("ship it"), "lab:alice@abcdef01", 0, "totp", std::nullopt};
    seals.records.push_back(record);
    std::filesystem::create_directories(store::trust_dir_in(home.home()));
    ASSERT_TRUE(store::seal_store_write(seals, store::trust_dir_in(home.home()) / "seals.json"));
    auto bound = run_vyn_with("ship it\n", {"api", "seal", "verify", "k3m9x2pq7d"});
    EXPECT_EQ(bound.exit_code, 0) << bound.err;
    EXPECT_THAT(bound.out,
                ::testing::StartsWith("SEAL_BOUND:k3m9x2pq7d\nminter: lab:alice@abcdef01\nminted_at: "));
    auto described = run_vyn({"api", "seal", "describe", "k3m9x2pq7d"});
    EXPECT_EQ(described.exit_code, 0) << described.err;
    EXPECT_THAT(described.out, HasSubstr("ceremony_kind: totp\n"));
    auto unknown = run_vyn({"api", "seal", "describe", "k3m9x2pq7e"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.err, HasSubstr("SEAL_UNKNOWN_TOKEN:k3m9x2pq7e: no seal record on this node\n"));

    // A damaged store is an empty one, and is left as it is.
    std::ofstream(store::trust_dir_in(home.home()) / "seals.json") << "{\"records\": [";
    auto damaged = run_vyn({"api", "seal", "describe", "k3m9x2pq7d"});
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_THAT(damaged.err, HasSubstr("SEAL_UNKNOWN_TOKEN:k3m9x2pq7d: no seal record on this node\n"));
    EXPECT_EQ(test_support::read_file(store::trust_dir_in(home.home()) / "seals.json"), "{\"records\": [");

    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

}  // namespace
}  // namespace vyn::test::seal_verbs_e2e
