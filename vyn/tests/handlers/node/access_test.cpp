// `vyn node access allow|deny|remove`: who has standing to write node-wide
// rules, that an agent endpoint is refused with nothing written, and that
// the operator and the engine room write through the shared rule writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../binary_home.hpp"
#include "../../run_binary.hpp"
#include "vyn/cli/handlers/node/access.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::node_access_test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

TEST(NodeAccessStanding, PersonOrEngineRoomElseNone) {
    const auto agent = proto::parse_emitter_kind("live_agent");
    EXPECT_EQ(node_access_standing(std::nullopt, std::nullopt), AccessStanding::Operator);
    // An endpoint without a readable record is a person's shell.
    EXPECT_EQ(node_access_standing(std::string("a1"), std::nullopt), AccessStanding::Operator);
    EXPECT_EQ(node_access_standing(std::string("engine-room"), agent), AccessStanding::EngineRoom);
    EXPECT_EQ(node_access_standing(std::string("a1"), agent), std::nullopt);
    EXPECT_EQ(node_access_standing(std::string("Engine-Room"), agent), std::nullopt);
}

void perch(const fs::path& home, const std::string& id) {
    auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(home), id);
    ASSERT_TRUE(dir.has_value());
    fs::create_directories(*dir);
    // Owned by no ancestor of the command, so only the variable names the caller.
    auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 4'000'000u, "s-" + id, "live_agent");
    ASSERT_TRUE(store::info_write_locked(*dir, record).has_value());
}

TEST(NodeAccessCommand, AnAgentEndpointIsRefusedAndNothingIsWritten) {
    test::BinaryHome h;
    h.keep_access_policy();
    perch(h.home(), "a1");
    perch(h.home(), "engine-room");
    const fs::path access = store::access_path_in(h.home());
    const std::string before = test_support::read_file(access);
    const std::string node(64, 'b');
    for (const char* verb : {"allow", "deny", "remove"}) {
        test_support::ScopedEnv caller("VYN_ENDPOINT_ID", "a1");
        auto run = test::run_vyn({"node", "access", verb, "--node", node, "--surfaces", "MSG"});
        EXPECT_EQ(run.exit_code, 1) << verb;
        EXPECT_EQ(run.err,
                  "ACCESS_NOT_ENGINE_ROOM: node-wide access is the engine room's seat. Rule about your own "
                  "endpoint with `vyn endpoint access ...`, or ask the engine room\n");
        EXPECT_EQ(test_support::read_file(access), before) << verb;
    }
    // The operator and the engine room pass the standing check and write
    // node-wide rules; a node verb never prints the grant-effect line.
    struct Case {
        const char* who;
        const char* verb;
        std::string out;
    };
    const std::string undo = "to undo: vyn node access remove --surfaces MSG --node " + node + "\n";
    for (const auto& c : {Case{nullptr, "allow", "added — every endpoint on machine " + node + " may reach MSG\n" + undo},
                          Case{"engine-room", "allow", "already the case — nothing changed\n"},
                          Case{"engine-room", "deny",
                               "replaced — every endpoint on machine " + node + " may NOT reach MSG\n" + undo},
                          Case{nullptr, "remove", "removed — every endpoint on machine " + node + " may NOT reach MSG\n"}}) {
        test_support::ScopedEnv caller("VYN_ENDPOINT_ID", c.who);
        auto run = test::run_vyn({"node", "access", c.verb, "--node", node, "--surfaces", "MSG"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
    // With --for the rule joins that endpoint's chain, and the undo says so.
    auto scoped = test::run_vyn({"node", "access", "allow", "--for", "ep1", "--any-of", "lab", "--surfaces", "WEB"});
    EXPECT_EQ(scoped.out,
              "added — any member of subnet lab may reach WEB\n"
              "to undo: vyn node access remove --for ep1 --surfaces WEB --any-of lab\n");
    EXPECT_EQ(test::run_vyn({"endpoint", "access", "--subnet-rules", "lab"}).exit_code, 0);
    EXPECT_THAT(test::run_vyn({"node", "access"}).out, StartsWith("node-tier access entities:\n"));
}

}  // namespace
}  // namespace vyn::cli::node_access_test
