/*
 * Builds small trees in a temporary directory and checks what can be listed and read through one
 * open directory descriptor. Each test plants its entries first, then opens the root and passes
 * that descriptor along with relative names. Kinds, contents and error codes are compared with
 * what was planted, so the planting has to be finished before the root is listed.
 */
#include "vyn/sys/dir_at.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "temp_dir.hpp"

namespace vyn::sys {
namespace {

using testing::TempDir;

// An ofstream makes the file but not its directories, hence the first step. The temporary stream
// closes at the end of its statement, so the bytes can be read back as soon as this returns.
void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every entry once, "." and ".." never, each with what it is itself (a link
// stays a link), past one batch of the kernel's.
TEST(DirAt, EntriesComeOnceEachWithTheirOwnKind) {
    TempDir dir;
    std::map<std::string, EntryKind> want;
    // Names of 27 to 30 bytes, 1500 of them, come to 43,890 bytes before any record headers.
    for (int i = 0; i < 1500; ++i) {
        const std::string name = "endpoint-with-a-long-name-" + std::to_string(i);
        std::filesystem::create_directory(dir / name);
        want[name] = EntryKind::Directory;
    }
    put(dir / "file", "x");
    want["file"] = EntryKind::File;
    // The target is a directory, so a listing that followed the link would say Directory here.
    std::filesystem::create_directory_symlink(dir / "endpoint-with-a-long-name-1", dir / "link");
    want["link"] = EntryKind::Symlink;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    want["fifo"] = EntryKind::Other;

    auto root = open_dir(dir.path());
    ASSERT_TRUE(root) << root.error().message();
    auto entries = dir_entries(*root);
    ASSERT_TRUE(entries) << entries.error().message();
    std::map<std::string, EntryKind> got;
    // emplace says false for a name already present, so a repeated entry fails here; the map alone
    // would hide it.
    for (const auto& e : *entries) EXPECT_TRUE(got.emplace(e.name, e.kind).second) << e.name;
    EXPECT_EQ(got, want);
    EXPECT_FALSE(open_dir(dir / "file"));
    EXPECT_FALSE(open_dir(dir / "absent"));
}

// The read below the descriptor refuses what read_file_bounded refuses, at
// once: a FIFO with no writer never holds it, a socket or a directory is no
// file, a longer file than the bound is EFBIG; a final link is followed.
TEST(DirAt, ReadBelowTheDescriptorReadsOnlyRegularFilesWithinTheBound) {
    TempDir dir;
    put(dir / "ep" / "info.json", "{\"id\":\"ep\"}");
    put(dir / "big" / "info.json", std::string(100, 'x'));
    put(dir / "empty" / "info.json", "");
    std::filesystem::create_directories(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo" / "info.json").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "dir" / "info.json");
    std::filesystem::create_directories(dir / "sock");
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto sock_path = (dir / "sock" / "info.json").string();
    // Strictly less leaves room for the closing zero, which the zeroed addr already holds.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::filesystem::create_directories(dir / "link");
    std::filesystem::create_symlink(dir / "ep" / "info.json", dir / "link" / "info.json");

    auto root = open_dir(dir.path());
    ASSERT_TRUE(root);
    // The "?" fallback keeps a failed read apart from the empty file below, which must succeed
    // with an empty string.
    EXPECT_EQ(read_file_bounded_at(*root, "ep/info.json", 64).value_or("?"), "{\"id\":\"ep\"}");
    EXPECT_EQ(read_file_bounded_at(*root, "link/info.json", 64).value_or("?"), "{\"id\":\"ep\"}");
    EXPECT_EQ(read_file_bounded_at(*root, "empty/info.json", 64).value_or("?"), "");
    // The bound is inclusive: 100 bytes pass at 100 and fail at 99.
    EXPECT_EQ(read_file_bounded_at(*root, "big/info.json", 100).value_or("?"), std::string(100, 'x'));
    EXPECT_EQ(read_file_bounded_at(*root, "big/info.json", 99).error(), std::errc::file_too_large);
    EXPECT_EQ(read_file_bounded_at(*root, "absent/info.json", 64).error(), std::errc::no_such_file_or_directory);
    for (const char* rel : {"fifo/info.json", "dir/info.json", "sock/info.json"}) {
        auto read = read_file_bounded_at(*root, rel, 64);
        ASSERT_FALSE(read) << rel;
        EXPECT_TRUE(is_not_regular(read.error())) << rel << ": " << read.error().message();
    }
    EXPECT_EQ(entry_kind_at(*root, "ep/info.json", true).value_or(EntryKind::Other), EntryKind::File);
    EXPECT_EQ(entry_kind_at(*root, "link/info.json", false).value_or(EntryKind::Other), EntryKind::Symlink);
    // An absent name is an answer, not an error: an error would turn into Other and fail the
    // comparison. The next line asks the same of a path that runs through a regular file.
    EXPECT_EQ(entry_kind_at(*root, "ep/ready", true).value_or(EntryKind::Other), EntryKind::Missing);
    EXPECT_EQ(entry_kind_at(*root, "ep/info.json/below", true).value_or(EntryKind::Other), EntryKind::Missing);
    ::close(s);
}

}  // namespace
}  // namespace vyn::sys
