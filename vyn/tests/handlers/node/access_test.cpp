// `vyn node access allow|deny|remove`: who has standing to write node-wide
// rules, and that an agent endpoint is refused with nothing written.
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
    // The operator and the engine room pass the standing check; the rule
    // writer is not part of this build.
    for (const char* who : {static_cast<const char*>(nullptr), "engine-room"}) {
        test_support::ScopedEnv caller("VYN_ENDPOINT_ID", who);
        auto run = test::run_vyn({"node", "access", "allow", "--node", node, "--surfaces", "MSG"});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "NOT_BUILT: `vyn node access allow` is not part of this build yet; nothing was done\n");
        EXPECT_EQ(test_support::read_file(access), before);
    }
}

}  // namespace
}  // namespace vyn::cli::node_access_test
