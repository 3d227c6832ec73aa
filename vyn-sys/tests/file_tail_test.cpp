#include "vyn/sys/file_tail.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"
#include "vyn/sys/growth_watch.hpp"

namespace vyn::sys {
namespace {

namespace fs = std::filesystem;

// Numbered lines of 32 bytes, from `first` on, `bytes` of them in all.
std::string numbered_lines(std::uint64_t first, std::uint64_t bytes) {
    std::string out;
    for (std::uint64_t i = first; out.size() < bytes; ++i)
        out += fmt::format("line {:>12} of the writer  \n", i);
    return out;
}

// A directory on the system's temp file system (which takes a range out of a
// file in place here) and one on tmpfs (which cannot, so the tail is copied).
class KeepFileTail : public ::testing::TestWithParam<const char*> {
  protected:
    fs::path dir() {
        if (std::string(GetParam()) == "tmpfs") {
            if (!fs::is_directory("/dev/shm")) return {};
            std::string tmpl = "/dev/shm/vyn-sys-test-XXXXXX";
            shm_ = ::mkdtemp(tmpl.data());
            return shm_;
        }
        return temp_.path();
    }
    ~KeepFileTail() override {
        std::error_code ec;
        if (!shm_.empty()) fs::remove_all(shm_, ec);
    }
    testing::TempDir temp_;
    fs::path shm_;
};

TEST_P(KeepFileTail, CutsTheHeadKeepsTheLatestBytesAndTheWritersNextLineFollowsThem) {
    const fs::path at = dir();
    if (at.empty()) GTEST_SKIP() << "no tmpfs here";
    const fs::path file = at / "errors";
    constexpr std::uint64_t over = 64 * 1024, keep = 16 * 1024;
    // The writer appends, as a program handed the file does.
    auto writer = open_append(file, 0600);
    ASSERT_TRUE(writer) << writer.error().message();
    const std::string written = numbered_lines(0, 3 * over);
    ASSERT_TRUE(write_all(*writer, written));
    auto identity = sole_file_identity(file);
    ASSERT_TRUE(identity) << identity.error().message();

    auto cut = keep_file_tail(file, *identity, over, keep);
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_TRUE(*cut);
    std::string kept = *read_file(file);
    EXPECT_GE(kept.size(), keep);
    EXPECT_LT(kept.size(), keep + 64 * 1024);
    EXPECT_TRUE(written.ends_with(kept)) << "not the latest bytes";
    // tmpfs takes no range out of a file: the copy keeps exactly what is asked.
    if (std::string(GetParam()) == "tmpfs") {
        EXPECT_EQ(kept.size(), keep);
    }

    // Its next write lands right after them: no hole where the head was.
    const std::string more = "the line written after the cut\n";
    ASSERT_TRUE(write_all(*writer, more));
    EXPECT_EQ(*read_file(file), kept + more);

    // Within the bound nothing is done.
    cut = keep_file_tail(file, *identity, over, keep);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(*cut);
    EXPECT_EQ(*read_file(file), kept + more);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KeepFileTail, ::testing::Values("temp", "tmpfs"));

// What stands at the name is cut only when it is the file that was watched:
// not the file a link leads to, nor a file put there since.
TEST(KeepFileTailRefuses, ALinkAtTheNameOrAnotherFileInItsPlace) {
    testing::TempDir dir;
    const std::string big = numbered_lines(0, 8 * 4096);
    ASSERT_TRUE(write_file(dir / "watched", big, 0600));
    auto identity = sole_file_identity(dir / "watched");
    ASSERT_TRUE(identity);

    ASSERT_TRUE(write_file(dir / "elsewhere", big, 0600));
    fs::rename(dir / "watched", dir / "moved");
    fs::create_symlink(dir / "moved", dir / "watched");
    auto cut = keep_file_tail(dir / "watched", *identity, 4096, 1024);
    EXPECT_TRUE(!cut || !*cut);
    EXPECT_EQ(*read_file(dir / "moved"), big);

    fs::remove(dir / "watched");
    fs::rename(dir / "elsewhere", dir / "watched");
    cut = keep_file_tail(dir / "watched", *identity, 4096, 1024);
    EXPECT_TRUE(!cut || !*cut);
    EXPECT_EQ(*read_file(dir / "watched"), big);

    fs::create_symlink(dir / "moved", dir / "link");
    EXPECT_FALSE(sole_file_identity(dir / "link"));
}

TEST(GrowthWatch, NamesEachWrittenFileOnceAndNothingOnceRemoved) {
    testing::TempDir dir;
    ASSERT_TRUE(write_file(dir / "a", "", 0600));
    ASSERT_TRUE(write_file(dir / "b", "", 0600));
    auto watch = GrowthWatch::open();
    ASSERT_TRUE(watch);
    auto a = watch->add(dir / "a");
    auto b = watch->add(dir / "b");
    ASSERT_TRUE(a && b);
    auto taken = watch->take();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->watches.empty());

    auto writer = open_append(dir / "a", 0600);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(write_all(*writer, "x\n"));
    taken = watch->take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->watches, std::vector<int>{*a});

    watch->remove(*a);
    ASSERT_TRUE(write_all(*writer, "y\n"));
    taken = watch->take();
    ASSERT_TRUE(taken);
    for (const int w : taken->watches)
        EXPECT_NE(w, *a);
}

}  // namespace
}  // namespace vyn::sys
