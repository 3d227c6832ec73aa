// The kept copy of a whole-file store: read once while its file stays the
// same, read again for a file swapped in by rename even when the new file
// looks the same by size and modification time (only the file held open tells
// them apart), and never kept for a file that is not there.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "store_test_support.hpp"
#include "vyn/store/kept_document.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

void put(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
}

// Replaces the file by rename with `text`, dated as the file it replaces.
void swap_in(const std::filesystem::path& file, const std::string& text) {
    const auto before = sys::file_stamp(file);
    ASSERT_TRUE(before);
    const auto fresh = file.string() + ".new";
    put(fresh, text);
    ASSERT_TRUE(sys::touch_at(fresh, before->mtime_ns));
    std::filesystem::rename(fresh, file);
}

TEST(KeptDocument, ReadsAgainOnlyForAnotherFileOrAChangedOne) {
    TempDir dir;
    const auto file = dir.path() / "store.json";
    KeptDocument<std::string> kept;
    int loads = 0;
    auto load = [&](const std::filesystem::path& p) {
        ++loads;
        return testing::slurp(p);
    };

    put(file, "one");
    EXPECT_EQ(kept.get(file, load), "one");
    EXPECT_EQ(kept.get(file, load), "one");
    EXPECT_EQ(loads, 1) << "an unchanged file was read again";

    // Same size and date, another file: only the inode tells, and the copy's
    // own file held open keeps the new one from getting the old inode.
    // Twice between two reads, too: a file freed by the first swap would be
    // the likeliest to lend the second its inode.
    for (const char* text : {"two", "six", "ten"}) {
        swap_in(file, "mid");
        swap_in(file, text);
        EXPECT_EQ(kept.get(file, load), text);
    }
    EXPECT_EQ(loads, 4);

    // Rewritten in place to another length.
    put(file, "longer");
    EXPECT_EQ(kept.get(file, load), "longer");
    EXPECT_EQ(loads, 5);

    // Another path is another document.
    const auto other = dir.path() / "other.json";
    put(other, "else");
    EXPECT_EQ(kept.get(other, load), "else");
    EXPECT_EQ(kept.get(file, load), "longer");
    EXPECT_EQ(loads, 7);
}

TEST(KeptDocument, KeepsNothingForAMissingFile) {
    TempDir dir;
    const auto file = dir.path() / "absent.json";
    KeptDocument<int> kept;
    int loads = 0;
    auto load = [&](const std::filesystem::path&) { return ++loads; };
    EXPECT_EQ(kept.get(file, load), 1);
    EXPECT_EQ(kept.get(file, load), 2);
    put(file, "now");
    EXPECT_EQ(kept.get(file, load), 3);
    EXPECT_EQ(kept.get(file, load), 3);
    std::filesystem::remove(file);
    EXPECT_EQ(kept.get(file, load), 4);
}

}  // namespace
}  // namespace vyn::store
