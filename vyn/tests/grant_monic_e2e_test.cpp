// Grants, monics and roles through the built binary in a temporary home: the
// command lines a person types, and the refusals an agent session meets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

using test::run_vyn;
using test::run_vyn_with;
using ::testing::HasSubstr;

TEST(GrantMonicE2E, MonicAddThenList) {
    test::BinaryHome h;
    // The first argument, "main only", is the text of the monic, as the printed confirmation
    // shows; the trigger travels as a JSON array on the command line.
    auto added = run_vyn_with("main only", {"endpoint", "monic", "add", "--owner", "ep1", "--target", "bob",
                                            "--triggers", R"([{"kind":"sender","pattern":"bob"}])"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.out, "ep1 now holds the monic bob: main only\n");

    auto listed = run_vyn({"endpoint", "monic", "list", "--owner", "ep1"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(
        listed.out,
        "monics ep1 holds:\n  bob \u2014 main only (written here)\n      on sender matching text \"bob\"\n");

    // The second add names the same owner and target. It is refused even though its text and
    // triggers differ, and the message points to the update command instead.
    auto again = run_vyn_with(
        "other", {"endpoint", "monic", "add", "--owner", "ep1", "--target", "bob", "--triggers", "[]"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_THAT(again.err, HasSubstr("vyn endpoint monic update --target bob --triggers"));
}

TEST(GrantMonicE2E, GrantAddAndRevokeNeedTheExactRow) {
    test::BinaryHome h;
    // The fresh home has no node key yet, and a grant cannot be made without one. Creating the key
    // below is what lets the next add through.
    auto refused = run_vyn({"grant", "add", "spawn-shell", "ep1"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("GRANT_NO_IDENTITY:"));

    ASSERT_TRUE(store::node_key_load_or_create());
    auto added = run_vyn({"grant", "add", "spawn-shell", "ep1", "--qualifier", "sh"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.err, "GRANT_ADD:spawn-shell:ep1:sh\n");

    // The stored row is spawn-shell:ep1:sh. Leaving out the qualifier does not act as a wildcard,
    // so nothing matches and the row stays, which the listing then confirms.
    auto missed = run_vyn({"grant", "revoke", "spawn-shell", "ep1"});
    EXPECT_EQ(missed.exit_code, 1);
    EXPECT_EQ(missed.err, "GRANT_NOT_FOUND:spawn-shell:ep1 (nothing revoked)\n");

    auto listed = run_vyn({"grant", "list"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_THAT(listed.out, HasSubstr("spawn-shell:ep1:sh @ "));

    auto revoked = run_vyn({"grant", "revoke", "spawn-shell", "ep1", "--qualifier", "sh"});
    EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
    EXPECT_EQ(revoked.err, "GRANT_REVOKE:spawn-shell:ep1:sh\n");
}

TEST(GrantMonicE2E, AnAgentSessionIsKeptToItsOwnRecords) {
    test::BinaryHome h;
    // With the key in place, the grant refusal below can only come from the session, not from a
    // missing identity.
    ASSERT_TRUE(store::node_key_load_or_create());
    // The session's own endpoint, so that caller resolution names it.
    const auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(h.home()), "peer");
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    ASSERT_TRUE(store::info_write_locked(
        *dir, store::info_json_new("peer", "2026-01-01T00:00:00Z", 1, "s", "running")));
    // Set after the setup and held to the end of the test, so every command below runs as the
    // agent peer.
    test_support::ScopedEnv as_agent("VYN_ENDPOINT_ID", "peer");

    // Refused even though peer asks for itself, and with exit code 2, where the ownership refusals
    // below exit with 1.
    auto grant = run_vyn({"grant", "add", "spawn-shell", "peer"});
    EXPECT_EQ(grant.exit_code, 2);
    EXPECT_EQ(grant.err,
              "GRANT_REFUSED: an agent session ($VYN_ENDPOINT_ID is set) cannot grant or revoke; nothing "
              "was stored\n");

    auto other = run_vyn_with(
        "x", {"endpoint", "monic", "add", "--owner", "ep1", "--target", "n", "--triggers", "[]"});
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.err, "MONIC_NOT_OWN:ep1: an agent changes only its own records; nothing was written\n");
    // Without --owner the record goes to the session's own endpoint, so this add succeeds where
    // the one for ep1 did not.
    auto own = run_vyn_with("x", {"endpoint", "monic", "add", "--target", "n", "--triggers", "[]"});
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_THAT(own.out, HasSubstr("peer now holds the monic n: x"));

    const auto role = h.file("role.md");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // binary is started. A readable file and --overwrite leave ownership as the reason to refuse.
    std::ofstream(role) << "someone else";
    auto roled = run_vyn({"endpoint", "role", "--id", "ep1", "--overwrite", role.string()});
    EXPECT_EQ(roled.exit_code, 1);
    EXPECT_EQ(roled.err, "ROLE_NOT_OWN:ep1: an agent changes only its own records; nothing was written\n");
}

}  // namespace
}  // namespace vyn
