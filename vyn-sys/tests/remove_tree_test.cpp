#include "vyn/sys/remove_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace vyn::sys {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesLinksNeverWhatTheyPointAt) {
    testing::TempDir base;
    fs::create_directories(base / "outside" / "sub");
    std::ofstream(base / "outside" / "sub" / "keep") << "k";
    fs::create_directories(base / "tree" / "a" / "b");
    std::ofstream(base / "tree" / "a" / "b" / "f") << "x";
    fs::create_directory_symlink(base / "outside", base / "tree" / "a" / "dirlink");
    fs::create_symlink(base / "outside" / "sub" / "keep", base / "tree" / "filelink");
    ASSERT_TRUE(remove_tree(base / "tree"));
    EXPECT_FALSE(fs::exists(base / "tree"));
    EXPECT_TRUE(fs::exists(base / "outside" / "sub" / "keep"));

    // A link given as the tree itself is removed as a link.
    fs::create_directory_symlink(base / "outside", base / "top");
    ASSERT_TRUE(remove_tree(base / "top"));
    EXPECT_FALSE(fs::is_symlink(base / "top"));
    EXPECT_TRUE(fs::exists(base / "outside" / "sub" / "keep"));

    auto missing = remove_tree(base / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vyn::sys
