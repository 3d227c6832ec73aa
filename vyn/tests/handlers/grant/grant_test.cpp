// `vyn grant add|revoke|list` over a grant store in a temporary directory,
// with a node id (or none) and a caller given by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vyn/cli/handlers/grant/grant.hpp"
#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::grant_command_test {
namespace {

namespace fs = std::filesystem;
using grant_action::Add;
using grant_action::List;
using grant_action::Revoke;

class GrantCommand : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    fs::path path = dir.path / "trust" / "grants.json";
    std::string node = std::string(64, 'a');
    std::optional<CallerEvidence> agent;
    proto::StringSink out, err;

    GrantEnv env(bool json = false) {
        GrantEnv e;
        e.out = &out;
        e.err = &err;
        e.json = json;
        e.grants_path = path;
        e.node_id = [this] { return node; };
        e.agent = [this] { return agent; };
        return e;
    }
    std::vector<policy::grants::GrantRow> rows() { return policy::grants::grant_store_load_at(path).rows; }
    void reset() {
        out = {};
        err = {};
    }
};

TEST_F(GrantCommand, AddIsIdempotentAndListShowsTheRows) {
    ASSERT_EQ(grant_add_command(Add{"spawn-shell", "ep1", "sh"}, env()), 0);
    ASSERT_EQ(grant_add_command(Add{"spawn-shell", "ep1", "sh"}, env()), 0);
    ASSERT_EQ(grant_add_command(Add{"owner-shutdown", "ep2", std::nullopt}, env()), 0);
    EXPECT_EQ(err.str(),
              "GRANT_ADD:spawn-shell:ep1:sh\nGRANT_ADD:spawn-shell:ep1:sh\nGRANT_ADD:owner-shutdown:ep2:*\n");
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[0].node, node);

    reset();
    ASSERT_EQ(grant_list_command(List{}, env()), 0);
    EXPECT_EQ(out.str(), "spawn-shell:ep1:sh @ " + node + "\nowner-shutdown:ep2:* @ " + node + "\n");
    reset();
    ASSERT_EQ(grant_list_command(List{"ep2"}, env()), 0);
    EXPECT_EQ(out.str(), "owner-shutdown:ep2:* @ " + node + "\n");
    reset();
    ASSERT_EQ(grant_list_command(List{"nobody"}, env()), 0);
    EXPECT_EQ(out.str(), "no grants (default-deny: ungranted capabilities escalate or refuse)\n");
    reset();
    ASSERT_EQ(grant_list_command(List{"ep2"}, env(true)), 0);
    EXPECT_EQ(
        out.str(),
        "{\n  \"grants\": [\n    {\n      \"capability\": \"owner-shutdown\",\n      \"agent\": \"ep2\",\n"
        "      \"node\": \"" +
            node + "\",\n      \"qualifier\": null\n    }\n  ]\n}\n");
}

TEST_F(GrantCommand, RevokeTakesOnlyTheExactRow) {
    ASSERT_EQ(grant_add_command(Add{"spawn-shell", "ep1", "sh"}, env()), 0);
    reset();
    // The node-wide row and a qualified row never stand for each other.
    EXPECT_EQ(grant_revoke_command(Revoke{"spawn-shell", "ep1", std::nullopt}, env()), 1);
    EXPECT_EQ(err.str(), "GRANT_NOT_FOUND:spawn-shell:ep1 (nothing revoked)\n");
    EXPECT_EQ(rows().size(), 1u);
    reset();
    ASSERT_EQ(grant_revoke_command(Revoke{"spawn-shell", "ep1", "sh"}, env()), 0);
    EXPECT_EQ(err.str(), "GRANT_REVOKE:spawn-shell:ep1:sh\n");
    EXPECT_TRUE(rows().empty());
}

TEST_F(GrantCommand, RefusalsStoreNothing) {
    // Reserved capabilities are refused even without an identity.
    node.clear();
    EXPECT_EQ(grant_add_command(Add{"remote-exec", "ep1", std::nullopt}, env()), 1);
    EXPECT_EQ(err.str(),
              "GRANT_RESERVED: remote-exec is a deferred capability \u2014 its gate refuses unconditionally, "
              "so a grant row cannot take effect (nothing stored)\n");
    reset();
    EXPECT_EQ(grant_add_command(Add{"spawn-shell", "ep1", std::nullopt}, env()), 1);
    EXPECT_EQ(err.str(),
              "GRANT_NO_IDENTITY: this node has no identity yet (run a pairing or any daemon-starting "
              "command first)\n");
    reset();
    EXPECT_EQ(grant_revoke_command(Revoke{"spawn-shell", "ep1", std::nullopt}, env()), 1);
    EXPECT_EQ(err.str(), "GRANT_NO_IDENTITY: this node has no identity\n");
    EXPECT_FALSE(fs::exists(path));

    // An agent session neither grants nor revokes, whatever it asks for.
    node = std::string(64, 'b');
    ASSERT_EQ(grant_add_command(Add{"spawn-shell", "ep1", std::nullopt}, env()), 0);
    agent = CallerEvidence{CallerEvidence::Kind::HostedSession, "ep1"};
    reset();
    EXPECT_EQ(grant_add_command(Add{"owner-shutdown", "ep1", std::nullopt}, env()), 2);
    EXPECT_EQ(grant_revoke_command(Revoke{"spawn-shell", "ep1", std::nullopt}, env()), 2);
    const std::string refused =
        "GRANT_REFUSED: an agent session (this process runs inside hosted session 'ep1') "
        "cannot grant or revoke; nothing was stored\n";
    EXPECT_EQ(err.str(), refused + refused);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(grant_list_command(List{}, env()), 0);
}

TEST_F(GrantCommand, AnUnusableStoreIsNotOverwritten) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path) << "{ broken"; }
    EXPECT_EQ(grant_add_command(Add{"spawn-shell", "ep1", std::nullopt}, env()), 1);
    EXPECT_EQ(err.str().rfind("GRANT_FAIL: ", 0), 0u) << err.str();
    EXPECT_EQ(test_support::read_file(path), "{ broken");
}

}  // namespace
}  // namespace vyn::cli::grant_command_test
