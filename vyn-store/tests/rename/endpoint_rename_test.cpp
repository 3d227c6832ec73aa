/*
 * Renames endpoint directories on a real temporary tree and looks at what is left on disk. The
 * fixture builds parents under one root and children under a parent's nested directory, each with
 * an info.json that holds its id and status. endpoint_rename has to move the parent, rename the
 * children that carry its id as a prefix, and rewrite the ids in their records. A refusal, for a
 * bad id, a taken name or a live endpoint, must come before anything is moved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyn/store/info.hpp"
#include "vyn/store/rename/endpoint_rename.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;

class EndpointRename : public ::testing::Test {
  protected:
    test_support::TempDir home;
    // Members are built in the order they are declared, so home has to stay above root, which
    // reads its path.
    Path root = home.path / "qavery";

    // An endpoint directory with an info.json that says whether it is online.
    Path perch(const Path& dir, const std::string& id, bool online = false) {
        fs::create_directories(dir);
        auto record = info_json_new(id, "2026-01-01T00:00:00Z", 1, "s-" + id, "running");
        record.status = online ? "online" : "offline";
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a path.
        EXPECT_TRUE(info_write_locked(dir, record));
        return dir;
    }
    Path nested(const std::string& parent, const std::string& child, bool online = false) {
        return perch(root / parent / "nested" / child, child, online);
    }
    std::string id_in(const Path& dir) {
        auto record = info_read(dir);
        return record ? record->id : "(none)";
    }
    std::vector<std::string> names_in(const Path& dir) {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // A directory iterator gives entries in no set order, so they are sorted before being
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(EndpointRename, MovesTheTreeAndRewritesEveryId) {
    perch(root / "alpha", "alpha");
    nested("alpha", "alpha-w1");
    nested("alpha", "alpha-psyche");
    // This name begins with alpha but not with "alpha-", so it is no child to rename and moves
    // along under its own name. Its lack of an info.json does not hold up the rename.
    fs::create_directories(root / "alpha" / "nested" / "alphabet");

    auto moved = endpoint_rename(root, "alpha", "beta");
    ASSERT_TRUE(moved) << moved.error().text();
    // The result lists the new ids of the renamed children in sorted order, without beta itself
    // and without alphabet.
    EXPECT_EQ(*moved, (std::vector<std::string>{"beta-psyche", "beta-w1"}));
    EXPECT_FALSE(fs::exists(root / "alpha"));
    EXPECT_EQ(names_in(root / "beta" / "nested"),
              (std::vector<std::string>{"alphabet", "beta-psyche", "beta-w1"}));
    EXPECT_EQ(id_in(root / "beta"), "beta");
    EXPECT_EQ(id_in(root / "beta" / "nested" / "beta-psyche"), "beta-psyche");
    EXPECT_EQ(id_in(root / "beta" / "nested" / "beta-w1"), "beta-w1");
}

TEST_F(EndpointRename, WithoutChildrenTheListIsEmpty) {
    perch(root / "solo", "solo");
    auto moved = endpoint_rename(root, "solo", "duo");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->empty());
    EXPECT_EQ(id_in(root / "duo"), "duo");
}

TEST_F(EndpointRename, RefusalsLeaveTheDiskAsItWas) {
    perch(root / "alpha", "alpha");
    nested("alpha", "alpha-psyche");
    // One live child is enough to refuse the parent's rename, and the error names the child, not
    // the parent.
    nested("alpha", "alpha-w1", /*online=*/true);
    perch(root / "taken", "taken");
    perch(root / "running", "running", /*online=*/true);
    fs::create_directories(root / "bare");  // no info.json: counts as live

    struct Case {
        std::string from, to, text;
    };
    const std::vector<Case> cases{
        {"ghost", "beta", "no perch for: ghost"},
        {"alpha", "taken", "perch already exists: taken"},
        {"alpha", "beta", "perch is live (stop it first): alpha-w1"},
        {"running", "beta", "perch is live (stop it first): running"},
        {"bare", "beta", "perch is live (stop it first): bare"},
        {"alpha", "../beta", "endpoint id \"../beta\" refused: "},
        {"..", "beta", "endpoint id \"..\" refused: "},
        {"alpha", "", "endpoint id \"\" refused: endpoint id must not be empty"},
    };
    const auto before = names_in(root);
    for (const auto& c : cases) {
        auto moved = endpoint_rename(root, c.from, c.to);
        ASSERT_FALSE(moved) << c.from << " -> " << c.to;
        // Only the start is compared, so for the malformed ids the reason after "refused: " is
        // left open.
        EXPECT_TRUE(moved.error().text().starts_with(c.text)) << moved.error().text();
    }
    EXPECT_EQ(names_in(root), before);
    EXPECT_EQ(names_in(root / "alpha" / "nested"), (std::vector<std::string>{"alpha-psyche", "alpha-w1"}));
    EXPECT_EQ(id_in(root / "alpha"), "alpha");
}

TEST_F(EndpointRename, ADanglingLinkAtTheNewIdIsInTheWay) {
    perch(root / "alpha", "alpha");
    // An existence check that follows links reports a dangling one as absent, so the link itself
    // has to be looked at for the new id to count as taken.
    fs::create_symlink(home.path / "nowhere", root / "beta");
    auto moved = endpoint_rename(root, "alpha", "beta");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), "perch already exists: beta");
}

TEST_F(EndpointRename, ErrorTexts) {
    EXPECT_EQ((RenameError{RenameError::Kind::RenameIo, "disk on fire"}).text(),
              "perch rename io: disk on fire");
}

TEST(InfoSetId, CreatesNoRecordWhereThereIsNone) {
    test_support::TempDir dir;
    // A missing record is a success with nothing to do, not an error.
    ASSERT_TRUE(info_set_id(dir.path, "x"));
    EXPECT_FALSE(fs::exists(dir.path / "info.json"));
}

}  // namespace
}  // namespace vyn::store
