#include "vyn/store/endpoint_owners.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "store_test_support.hpp"
#include "vyn/store/info.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_record(const Path& dir, std::uint32_t pid, std::optional<std::uint32_t> parent = std::nullopt) {
    fs::create_directories(dir);
    auto record = info_json_new(dir.filename().string(), "1", pid, "s", "ready_agent");
    record.parent_pid = parent;
    ASSERT_TRUE(info_write_locked(dir, record));
}

// The writer keeps the hints: a rewrite takes the old claims away, a record
// outside a home's endpoint root (nested, or a scratch directory) leaves
// none, and readers get nothing until the index is marked complete.
TEST(EndpointOwners, TheRecordWriterKeepsTheHintsOfItsOwnRoot) {
    TempDir home;
    const Path root = endpoint_root_dir_in(home.path());
    write_record(root / "alpha", 100, 50);
    write_record(root / "beta", 100);
    write_record(root / "alpha" / "nested" / "alpha-w1", 100);
    write_record(home / "scratch", 100);

    EXPECT_EQ(owners_claiming(root, 100), std::nullopt);
    owners_mark_complete(root);
    EXPECT_EQ(owners_claiming(root, 100), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(owners_claiming(root, 50), (std::vector<std::string>{"alpha"}));
    EXPECT_EQ(owners_claiming(root, 7), std::vector<std::string>{});

    write_record(root / "alpha", 200);
    EXPECT_EQ(owners_claiming(root, 100), (std::vector<std::string>{"beta"}));
    EXPECT_FALSE(fs::exists(root / ".owners" / "50"));
    EXPECT_EQ(owners_claiming(root, 200), (std::vector<std::string>{"alpha"}));

    EXPECT_FALSE(fs::exists(root / "alpha" / "nested" / ".owners"));
    EXPECT_FALSE(fs::exists(home / ".owners"));
    owners_mark_complete(home.path());
    EXPECT_EQ(owners_claiming(home.path(), 100), std::nullopt);
}

}  // namespace
}  // namespace vyn::store
