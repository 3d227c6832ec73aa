// `vyn endpoint rename`: the perches of an endpoint and its nested endpoints
// move, each named on standard output; the id checks (the old id too) refuse
// before anything moves; the home's context store moves the agent's context.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyn/cli/handlers/endpoint/rename.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::rename_command_test {
namespace {

namespace fs = std::filesystem;

// Drives endpoint_rename_run over a throwaway root and checks its exit code, both output streams
// and what is left on disk. perch() writes records through the store, so the runs act on real info
// files. The first two tests pass no context arm; the third opens one over a store it has filled
// under a temporary VYN_HOME. Each run gets its own sinks, so an exact match sees the text of that
// run alone.
class RenameCommand : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    fs::path root = dir.path / "qavery";

    // Sets the status to offline after info_json_new has filled the record, so the renamed perches
    // are not online ones. A failed ASSERT_TRUE returns from this helper only; the calling test
    // goes on.
    void perch(const fs::path& at, const std::string& id) {
        fs::create_directories(at);
        auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 1, "s-" + id, "running");
        record.status = "offline";
        ASSERT_TRUE(store::info_write_locked(at, record));
    }
};

TEST_F(RenameCommand, MovesTheEndpointAndItsNestedPerches) {
    perch(root / "a", "a");
    // The nested id is the parent's id plus a suffix, so renaming a to b turns a-w1 into b-w1,
    // both as the directory name and as the id in the record.
    perch(root / "a" / "nested" / "a-w1", "a-w1");
    proto::StringSink out, err;
    EXPECT_EQ(endpoint_rename_run(root, "a", "b", std::nullopt, out, err), 0);
    // One line per perch, the parent before the nested one; the summary with the count goes to
    // standard error.
    EXPECT_EQ(out.str(), "RENAMED:b\nRENAMED:b-w1\n");
    EXPECT_EQ(err.str(), "renamed a -> b (2 perch(es))\n");
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_EQ(store::info_read(root / "b" / "nested" / "b-w1")->id, "b-w1");
}

TEST_F(RenameCommand, RefusalsMoveNothing) {
    perch(root / "a", "a");
    perch(root / "taken", "taken");
    struct Case {
        std::string old_id, new_id;
        int code;
        // Compared as a prefix, so a row may leave the rest of its message open, as the
        // engine-room row does.
        std::string err_start;
    };
    // Code 2 marks an id refused for its form or as reserved; code 1 marks a well-formed id that
    // clashes with the disk.
    const std::vector<Case> cases{
        {"a", "b/c", 2, "ERROR: invalid new id: endpoint id has a disallowed character"},
        // The old id names the directory that moves: one reaching out of the root never does.
        {"../a", "b", 2, "ERROR: invalid old id: endpoint id has a disallowed character"},
        {"", "b", 2, "ERROR: invalid old id: endpoint id must not be empty"},
        {"a", "engine-room", 2, "ENDPOINT_RENAME_RESERVED_ID:engine-room: "},
        {"ghost", "b", 1, "ERROR: no perch for: ghost\n"},
        {"a", "taken", 1, "ERROR: perch already exists: taken\n"},
    };
    // The cases share the same two perches, so each one relies on those before it having moved
    // nothing.
    for (const auto& c : cases) {
        proto::StringSink out, err;
        EXPECT_EQ(endpoint_rename_run(root, c.old_id, c.new_id, std::nullopt, out, err), c.code) << c.old_id;
        EXPECT_EQ(out.str(), "") << c.old_id;
        EXPECT_TRUE(err.str().starts_with(c.err_start)) << err.str();
    }
    EXPECT_TRUE(fs::exists(root / "a"));
    EXPECT_FALSE(fs::exists(root / "b"));
}

TEST_F(RenameCommand, TheContextMovesWithThePerchOrAlone) {
    // Neither the store nor the arm is given a path, so VYN_HOME has to be set before both are
    // opened.
    test_support::ScopedEnv home{"VYN_HOME", dir.path.c_str()};
    auto context = store::context_store_open_tracked().value();
    for (const std::string id : {"a", "c", "taken"}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the commit.
        std::ofstream(store::context_live_role_path(context, id).value()) << "role of " << id;
        ASSERT_TRUE(store::context_commit_agent(context, id, "role").value());
    }
    std::ofstream(store::context_project_context_path(context, "proj", "a").value()) << "notes";
    ASSERT_TRUE(store::context_commit_project(context, "proj", "ctx").value());
    auto arm = rename_context_open();
    ASSERT_TRUE(arm) << arm.error();

    perch(root / "a", "a");
    proto::StringSink out, err;
    EXPECT_EQ(endpoint_rename_run(root, "a", "b", *arm, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "RENAMED:b\n");
    EXPECT_EQ(test_support::read_file(store::live_role_file(context.root, "b")), "role of a");
    EXPECT_EQ(test_support::read_file(store::project_context_file(context.root, "proj", "b")), "notes");
    // An agent's branch is named a- plus its id: a-a belonged to endpoint a and must be gone once
    // b has the context.
    EXPECT_FALSE(store::branch_store_has_branch(context.branches, "a-a").value());

    // No perch, but a context: it moves alone.
    proto::StringSink out2, err2;
    EXPECT_EQ(endpoint_rename_run(root, "c", "d", *arm, out2, err2), 0) << err2.str();
    EXPECT_EQ(err2.str(), "renamed c -> d (context only; no perch)\n");
    EXPECT_TRUE(store::branch_store_has_branch(context.branches, "a-d").value());

    // Onto an id whose context exists: refused before the perch moves.
    perch(root / "e", "e");
    proto::StringSink out3, err3;
    EXPECT_EQ(endpoint_rename_run(root, "e", "taken", *arm, out3, err3), 1);
    EXPECT_EQ(err3.str(), "ERROR: context branch already exists: a-taken\n");
    EXPECT_TRUE(fs::exists(root / "e"));
}

}  // namespace
}  // namespace vyn::cli::rename_command_test
