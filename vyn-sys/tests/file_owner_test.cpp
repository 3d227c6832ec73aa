/*
 * Checks reading and changing an entry's owner, with the real handover tried only when running as
 * root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "vyn/sys/file_owner.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::sys::file_owner_test {
namespace {

TEST(FileOwner, ReadsAndChangesTheEntryItself) {
    test_support::TempDir dir;
    auto file = dir.path / "f";
    { std::ofstream(file) << "x"; }
    EXPECT_EQ(entry_owner(file), ::geteuid());
    EXPECT_FALSE(entry_owner(dir.path / "missing"));
    EXPECT_FALSE(change_owner(dir.path / "missing", ::geteuid(), ::getegid()));
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    ASSERT_TRUE(change_owner(file, 65534, 65534));
    EXPECT_EQ(entry_owner(file), 65534u);
    // Handed back, so the file ends with the owner it began with.
    ASSERT_TRUE(change_owner(file, 0, 0));
}

}  // namespace
}  // namespace vyn::sys::file_owner_test
