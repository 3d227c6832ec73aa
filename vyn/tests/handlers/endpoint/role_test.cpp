// `vyn endpoint role`: show and overwrite over a context store in a temporary
// directory; the engine room's built-in role; the fence around other
// endpoints' roles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/cli/handlers/endpoint/role.hpp"
#include "vyn/policy/engineroom/seat_text.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/context/branch_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::role_command_test {
namespace {

namespace fs = std::filesystem;

// Runs endpoint_role_command with its surroundings supplied through RoleEnv: the sinks, the
// caller, the own id and the context store. The callbacks read the fixture's members when they are
// called, so a test can change caller or self between two commands. Overwrites and shows share one
// store root, which lets a show read what an earlier command stored. The sinks are shared too, so
// reset() has to come between commands whose whole output is compared.
class RoleCommand : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    fs::path root = dir.path / "tracked";
    std::optional<std::string> self;
    RecordCaller caller;
    proto::StringSink out, err;

    // The result points into the fixture and must not outlive it.
    RoleEnv env(bool json = false) {
        RoleEnv e;
        e.out = &out;
        e.err = &err;
        e.json = json;
        e.caller = [this] { return caller; };
        e.self = [this] { return self; };
        e.tracked = [this]() -> store::IoResult<store::Path> { return root; };
        // The fixture does not create root, so the first overwrite starts from a directory that is
        // not there yet.
        e.open_store = [this] { return store::context_store_open(root); };
        return e;
    }
    // Each call rewrites the same role.md, so a path from an earlier call then leads to the newer
    // text. Binary mode keeps line ends as given.
    fs::path file(const std::string& text) {
        const fs::path p = dir.path / "role.md";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    void reset() {
        out = {};
        err = {};
    }
};

TEST_F(RoleCommand, OverwriteStoresTheTrimmedTextAsOneCommit) {
    ASSERT_EQ(endpoint_role_command("ep1", file("Keep the build green.\n\n  \n"), env()), 0) << err.str();
    // The file has 26 bytes; trimming the two newlines, two spaces and final newline leaves 21.
    // The count is that of the stored text, not of the file.
    EXPECT_EQ(err.str(), "ROLE_SET:ep1 (21 bytes)\n");
    EXPECT_EQ(test_support::read_file(root / "agents" / "ep1" / "live-role.md"), "Keep the build green.");
    // The role is on the endpoint's branch, not only in its worktree.
    auto store = store::context_store_open(root);
    ASSERT_TRUE(store);
    auto committed = store::branch_store_read_file(store->branches, "a-ep1", "live-role.md");
    ASSERT_TRUE(committed);
    EXPECT_EQ(*committed, std::optional<std::string>("Keep the build green."));

    reset();
    ASSERT_EQ(endpoint_role_command("ep1", std::nullopt, env()), 0);
    EXPECT_EQ(out.str(), "Keep the build green.");
    reset();
    self = "ep1";
    // With no id given, the one from self is used.
    ASSERT_EQ(endpoint_role_command(std::nullopt, std::nullopt, env(true)), 0);
    EXPECT_EQ(out.str(), "{\n  \"id\": \"ep1\",\n  \"role\": \"Keep the build green.\"\n}\n");

    reset();
    // An empty file is a valid overwrite that stores an empty role, not a refusal.
    ASSERT_EQ(endpoint_role_command("ep1", file(""), env()), 0);
    EXPECT_EQ(err.str(), "ROLE_SET:ep1 (0 bytes)\n");
}

TEST_F(RoleCommand, ShowWithoutARoleAndTheEngineRoom) {
    ASSERT_EQ(endpoint_role_command("ep2", std::nullopt, env()), 0);
    EXPECT_EQ(out.str(), "");
    // The hint goes to standard error, so redirected output stays empty when there is no role.
    EXPECT_EQ(err.str(),
              "(no role set for ep2 \u2014 author one with: vyn endpoint role --overwrite <file>)\n");
    reset();
    ASSERT_EQ(endpoint_role_command("ep2", std::nullopt, env(true)), 0);
    // In JSON an unset role is null, not an empty string.
    EXPECT_EQ(out.str(), "{\n  \"id\": \"ep2\",\n  \"role\": null\n}\n");

    reset();
    ASSERT_EQ(endpoint_role_command("engine-room", std::nullopt, env()), 0);
    EXPECT_EQ(out.str(), policy::engineroom::engine_room_seat_text());
    // Refused before the file is read: the file does not exist.
    reset();
    EXPECT_EQ(endpoint_role_command("engine-room", dir.path / "missing.md", env()), 1);
    EXPECT_EQ(err.str().rfind("ROLE_IMMUTABLE:engine-room: the engine room's role is served from core", 0),
              0u);
}

TEST_F(RoleCommand, RefusalsWriteNothing) {
    EXPECT_EQ(endpoint_role_command(std::nullopt, std::nullopt, env()), 1);
    EXPECT_EQ(err.str(), "NO_SELF: name an endpoint (--id <id> or $QAV_SESSION_ID)\n");
    reset();
    EXPECT_EQ(endpoint_role_command("../x", file("r"), env()), 2);
    EXPECT_EQ(err.str().rfind("INVALID_ID:../x: ", 0), 0u);
    reset();
    EXPECT_EQ(endpoint_role_command("ep1", dir.path / "missing.md", env()), 1);
    // Only the start is compared, because the reason after it comes from the failed read.
    EXPECT_EQ(err.str().rfind("ROLE_FAIL:ep1: read " + (dir.path / "missing.md").string() + ": ", 0), 0u)
        << err.str();

    // From here on the caller is an agent whose own endpoint is ep1. The default caller used
    // before this has no agent evidence, and the fence lets it through.
    caller.agent = CallerEvidence{CallerEvidence::Kind::EnvVar, "QAV_SESSION_ID"};
    caller.self = "ep1";
    reset();
    EXPECT_EQ(endpoint_role_command("ep2", file("be someone else"), env()), 1);
    EXPECT_EQ(err.str(), "ROLE_NOT_OWN:ep2: an agent changes only its own records; nothing was written\n");
    EXPECT_FALSE(fs::exists(root / "agents" / "ep2"));
    reset();
    // The same agent may still write its own role: the fence compares ids and does not shut agents
    // out altogether.
    EXPECT_EQ(endpoint_role_command("ep1", file("mine"), env()), 0) << err.str();
}

}  // namespace
}  // namespace vyn::cli::role_command_test
