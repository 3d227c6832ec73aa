/*
 * Runs the file and lock helpers on real entries in a fresh temporary directory, then looks at the
 * outcome through stat, fcntl or another helper. Where a call has to refuse, the tests also look
 * at what stood at the name, since an error returned after the damage would be no refusal. Two
 * tests fork a child, one to feed a pipe and one to hold a lock, and the parent reaps it before it
 * finishes.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::sys {
namespace {

using testing::TempDir;

// The mask drops the file type and keeps the sticky, setuid and setgid bits, so 01777 compares
// whole. stat follows a final link.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(File, DescriptorsAreCloseOnExec) {
    TempDir dir;
    auto fd = open_truncate(dir / "f", 0600);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    auto lock = FileLock::acquire(dir / "l");
    ASSERT_TRUE(lock);
    // A descriptor inherited across exec would keep the file open in the started program, along
    // with any lock tied to that open file.
    EXPECT_TRUE(::fcntl(lock->fd().get(), F_GETFD) & FD_CLOEXEC);
}

TEST(File, CreateDirsMakesEveryMissingLevelWithTheMode) {
    TempDir dir;
    auto deep = dir / "a/b/c";
    // 0700 comes out exactly under a usual umask such as 022, which takes away only group and
    // other bits.
    ASSERT_TRUE(create_dirs(deep, 0700));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    EXPECT_TRUE(create_dirs(deep, 0700)) << "an existing directory is success";

    ASSERT_TRUE(write_file(dir / "plain", "x", 0600));
    // mkdir gives EEXIST for a file and for a directory alike. The helper has to tell them apart:
    // success for the directory above, ENOTDIR for this file.
    auto over_file = create_dirs(dir / "plain", 0700);
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().value(), ENOTDIR);
    EXPECT_FALSE(create_dirs(dir / "plain/below", 0700));

    // The error-code form clears what an earlier step left and reports the same failures.
    std::error_code ec = std::make_error_code(std::errc::io_error);
    create_dirs(dir / "x/y", 0700, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(mode_of(dir / "x"), 0700u);
    EXPECT_EQ(mode_of(dir / "x/y"), 0700u);
    create_dirs(dir / "plain", 0700, ec);
    EXPECT_EQ(ec.value(), ENOTDIR);
}

TEST(File, CopyAllCopiesPastOneBlockFromTheCurrentOffset) {
    TempDir dir;
    // The letters repeat every 26 bytes, which does not divide a power-of-two block size, so a
    // neighbouring block in the wrong place would show.
    std::string content(200'000, 'x');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_file(dir / "src", content, 0600));
    auto from = open_read(dir / "src");
    ASSERT_TRUE(from);
    // Copying starts where the descriptor stands: from offset 5 of 200,000 bytes, 199,995 must
    // arrive, and they start at the beginning of the new file.
    ASSERT_EQ(::lseek(from->get(), 5, SEEK_SET), 5);
    auto to = create_exclusive(dir / "dst", 0600);
    ASSERT_TRUE(to);
    auto copied = copy_all(*from, *to);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, content.size() - 5);
    EXPECT_EQ(*read_file(dir / "dst"), content.substr(5));
}

// A regular file is read at the size it states; these are the sizes around
// the buffer's edges, a file read from past its start (where the size
// overstates what is left), a /proc file (which states no size) and a pipe.
TEST(File, ReadAllReturnsEveryByteWhateverTheFileSays) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384},
                             std::size_t{16385}, std::size_t{300'000}}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + i % 26);
        const auto path = dir / ("f" + std::to_string(size));
        ASSERT_TRUE(write_file(path, content, 0600));
        auto got = read_file(path);
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, content) << size;
        // Sizes 0 and 1 are left out, since offset 7 lies beyond their end.
        if (size > 7) {
            auto fd = open_read(path);
            ASSERT_TRUE(fd);
            ASSERT_EQ(::lseek(fd->get(), 7, SEEK_SET), 7);
            auto rest = read_all(*fd);
            ASSERT_TRUE(rest);
            // For size 16385 the file still states 16385 while 16378 bytes are left; the result
            // must have the length read, with no padding up to the stated size.
            EXPECT_EQ(*rest, content.substr(7)) << size;
        }
    }

    auto status = read_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
    // The kernel's files say they hold nothing and come a page at a time: a
    // read that took the first short one for the end would stop in the middle.
    auto smaps = read_file_bounded("/proc/self/smaps", 1 << 24);
    ASSERT_TRUE(smaps);
    // More than three pages, so one short read cannot have brought it all. The two checks after it
    // look for a mapping by name and for a complete last line.
    EXPECT_GT(smaps->size(), 3u * 4096u);
    EXPECT_NE(smaps->find("[stack]"), std::string::npos);
    EXPECT_EQ(smaps->back(), '\n');

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd reader(fds[0]);
    // More than the 65,536 bytes a Linux pipe holds by default, so the writer has to wait for the
    // reader and needs a process of its own.
    const std::string piped(100'000, 'p');
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::size_t done = 0;
        // A write to a pipe may take part of the bytes, so the loop goes on from what was
        // accepted.
        while (done < piped.size()) {
            ssize_t n = ::write(fds[1], piped.data() + done, piped.size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; with it open, the read would never see the
    // end of the pipe.
    auto drained = read_all(reader);
    // The child is reaped before the ASSERT below, which returns from the test when it fails.
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    ASSERT_TRUE(drained);
    EXPECT_EQ(*drained, piped);
}

TEST(File, ExclusiveCreateAndNoReplaceRenameNeverClobber) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "target", "old", 0600));
    auto excl = create_exclusive(dir / "target", 0600);
    ASSERT_FALSE(excl);
    EXPECT_EQ(excl.error().value(), EEXIST);

    ASSERT_TRUE(write_file(dir / "new", "new", 0600));
    // A plain rename would replace the target without a word. Here both names must survive with
    // their contents, and the next rename still finds "new" in place.
    auto moved = rename_no_replace(dir / "new", dir / "target");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().value(), EEXIST);
    EXPECT_EQ(*read_file(dir / "target"), "old");

    ASSERT_TRUE(rename_no_replace(dir / "new", dir / "fresh"));
    EXPECT_EQ(*read_file(dir / "fresh"), "new");
    // The old name is gone, so the file was moved and not copied.
    EXPECT_EQ(*entry_kind(dir / "new", false), EntryKind::Missing);
}

TEST(File, MakeDirPrivateClosesOnlyOurOwnOpenDirectories) {
    TempDir dir;
    // `changed_from` is the earlier mode when the call changed something, and empty when it left
    // the directory alone.
    struct Case {
        unsigned mode;
        std::optional<unsigned> changed_from;
        unsigned after;
    };
    // A single bit for others is enough to close a directory: 0701 becomes 0700. 0500 grants
    // nothing to group or others, so it stays, and the owner's missing write bit is not added.
    const Case cases[] = {
        {0755, 0755u, 0700},
        {0750, 0750u, 0700},
        {0701, 0701u, 0700},
        {0700, std::nullopt, 0700},
        {0500, std::nullopt, 0500},
        {01777, std::nullopt, 01777},  // a shared sticky place such as /tmp is left alone
    };
    for (const auto& c : cases) {
        // to_string writes the mode in decimal, so 0755 becomes "d493"; the name only has to
        // differ from case to case.
        auto d = dir / ("d" + std::to_string(c.mode));
        ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
        // The mode given to mkdir passes through the umask; chmod sets the exact bits the case
        // needs.
        ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
        auto r = make_dir_private(d);
        ASSERT_TRUE(r) << c.mode;
        EXPECT_EQ(*r, c.changed_from) << c.mode;
        EXPECT_EQ(mode_of(d), c.after) << c.mode;
        ::chmod(d.c_str(), 0700);
    }
    auto missing = make_dir_private(dir / "missing");
    ASSERT_TRUE(missing);
    // Two layers: the call succeeded, and the optional inside is empty because there was nothing
    // to change.
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(write_file(dir / "file", "x", 0644));
    // Set again because the umask may have cut the mode at creation, and the last check expects
    // exactly 0644.
    ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
    auto file = make_dir_private(dir / "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().value(), ENOTDIR);
    EXPECT_EQ(mode_of(dir / "file"), 0644u) << "a file is not changed";
}

// Only a regular file of the same length is written over, in place: the same
// file holds the new bytes. Anything else is left as it was, and nothing is
// made where nothing was.
TEST(File, OverwriteSameSizeWritesOnlyOverAFileOfThatLength) {
    TempDir dir;
    const auto file = dir / "beat";
    ASSERT_TRUE(write_file(file, "1000", 0600));
    const auto before = file_stamp(file);
    ASSERT_TRUE(before);
    // There are three outcomes: an error, true for written, and false for an entry this call does
    // not write over.
    auto wrote = overwrite_same_size(file, "2000");
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(read_file(file).value_or(""), "2000");
    // The same inode shows the bytes went into the existing file; a new file renamed over it would
    // have another number.
    EXPECT_EQ(file_stamp(file)->ino, before->ino);

    struct Case {
        const char* what;
        std::filesystem::path path;
        const char* bytes;
    };
    ASSERT_TRUE(create_dirs(dir / "dir", 0700));
    std::filesystem::create_symlink(file, dir / "link");
    // The file holds four bytes, so five and three are refused for their length. The other cases
    // pass four bytes, the right length for the link's target, so length cannot be what stops
    // them.
    for (const auto& c : {Case{"longer", file, "30000"}, Case{"shorter", file, "300"},
                          Case{"missing", dir / "none", "3000"}, Case{"a link", dir / "link", "3000"},
                          Case{"a directory", dir / "dir", "3000"}}) {
        auto again = overwrite_same_size(c.path, c.bytes);
        ASSERT_TRUE(again) << c.what << ": " << again.error().message();
        EXPECT_FALSE(*again) << c.what;
        // Read after each case, which also shows that nothing was written through the link.
        EXPECT_EQ(read_file(file).value_or(""), "2000") << c.what;
    }
    EXPECT_EQ(*entry_kind(dir / "none", false), EntryKind::Missing);
}

TEST(File, EntryKindTellsLinksFromTargets) {
    TempDir dir;
    ASSERT_TRUE(create_dirs(dir / "d", 0700));
    std::filesystem::create_directory_symlink(dir / "d", dir / "link");
    EXPECT_EQ(*entry_kind(dir / "link", false), EntryKind::Symlink);
    // The flag decides whether a final link is followed; a name that leads nowhere is Missing and
    // not an error.
    EXPECT_EQ(*entry_kind(dir / "link", true), EntryKind::Directory);
    EXPECT_EQ(*entry_kind(dir / "none", true), EntryKind::Missing);
    ASSERT_TRUE(sync_dir(dir / "d"));
}

// A FIFO with nobody at its other end, a socket's name, a directory and a
// device, each at a name every opener is given: none of them waits, each fails
// with the not-regular error saying what stood there, and a regular file opens
// in the blocking mode its readers expect.
TEST(File, EveryOpenerRefusesWhatIsNoRegularFileWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(create_dir(dir / "dir", 0700));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    // bind makes the name on disk, and closing the socket leaves it there, so what is planted is a
    // socket nobody listens on.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
    struct Planted {
        std::filesystem::path path;
        std::string said;
    };
    // The directory carries the system's own message, the others a text naming the kind;
    // is_not_regular has to accept both.
    const std::vector<Planted> planted = {
        {dir / "fifo", "not a regular file (a FIFO)"},
        {dir / "sock", "not a regular file (a socket)"},
        {dir / "dir", "Is a directory"},
        {"/dev/null", "not a regular file (a character device)"},
        {dir / "link-to-fifo", "not a regular file (a FIFO)"},
    };
    using Opener = Result<void> (*)(const std::filesystem::path&);
    // Each lambda drops the value and keeps the error, so calls that return descriptors, text or a
    // lock fit one table. They capture nothing, which is what lets them convert to plain function
    // pointers.
    const std::vector<std::pair<std::string, Opener>> openers = {
        {"open_read", [](const std::filesystem::path& p) -> Result<void> {
             if (auto fd = open_read(p); !fd) return std::unexpected(fd.error());
             return {};
         }},
        {"read_file", [](const std::filesystem::path& p) -> Result<void> {
             if (auto text = read_file(p); !text) return std::unexpected(text.error());
             return {};
         }},
        {"read_file_bounded", [](const std::filesystem::path& p) -> Result<void> {
             if (auto text = read_file_bounded(p, 100); !text) return std::unexpected(text.error());
             return {};
         }},
        {"open_append", [](const std::filesystem::path& p) -> Result<void> {
             if (auto fd = open_append(p, 0600); !fd) return std::unexpected(fd.error());
             return {};
         }},
        {"open_truncate", [](const std::filesystem::path& p) -> Result<void> {
             if (auto fd = open_truncate(p, 0600); !fd) return std::unexpected(fd.error());
             return {};
         }},
        {"open_no_truncate", [](const std::filesystem::path& p) -> Result<void> {
             if (auto fd = open_no_truncate(p, 0600); !fd) return std::unexpected(fd.error());
             return {};
         }},
        {"lock", [](const std::filesystem::path& p) -> Result<void> {
             if (auto lock = FileLock::try_acquire(p); !lock) return std::unexpected(lock.error());
             return {};
         }},
    };
    // Seven openers meet five entries. The three writers and the lock skip two entries apiece, so
    // 27 of the 35 pairs are tried.
    for (const auto& [name, open] : openers)
        for (const auto& entry : planted) {
            // The writers never follow a final link: that refusal is their own.
            const bool writes = name.starts_with("open_") && name != "open_read";
            if ((writes || name == "lock") && entry.path.filename() == "link-to-fifo") continue;
            // Nobody writes to /dev/null's name but vyn's own files.
            if ((writes || name == "lock") && entry.path == "/dev/null") continue;
            // An opener that waited on the FIFO would hang the test here, since no other process
            // ever opens it.
            auto got = open(entry.path);
            ASSERT_FALSE(got) << name << " opened " << entry.path;
            EXPECT_TRUE(is_not_regular(got.error())) << name << " " << entry.path << ": " << got.error().message();
            EXPECT_EQ(got.error().message(), entry.said) << name << " " << entry.path;
        }

    // Nothing was made at this name: a missing file must fail with some other error than the
    // not-regular one.
    auto regular = open_read(dir / "fifo-less");
    EXPECT_FALSE(regular);
    EXPECT_FALSE(is_not_regular(regular.error()));
    ASSERT_TRUE(write_file(dir / "plain", "text", 0600));
    auto plain = open_append(dir / "plain", 0600);
    ASSERT_TRUE(plain);
    // Opening with O_NONBLOCK is one way not to wait on a FIFO; the flag must not remain on the
    // descriptor handed out.
    EXPECT_EQ(::fcntl(plain->get(), F_GETFL) & O_NONBLOCK, 0);
    auto read = open_read(dir / "plain");
    ASSERT_TRUE(read);
    EXPECT_EQ(::fcntl(read->get(), F_GETFL) & O_NONBLOCK, 0);
}

// A second name (a hard link) of a file elsewhere at a name vyn writes: the
// writers refuse it before a byte of the other file is cut or written, and
// the in-place overwrite leaves it to the caller's other way; a file of one
// name is cut and written as always, its modification time stamped.
TEST(File, TheWritersRefuseASecondNameOfAFileElsewhere) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "elsewhere", "someone else's", 0644));
    // Both names now lead to one inode. There is no link to follow or refuse, so only the link
    // count of 2 gives it away.
    std::filesystem::create_hard_link(dir / "elsewhere", dir / "ours");
    // Read back and not assumed to be 0644, as the umask may have cut it.
    const unsigned mode_before = mode_of(dir / "elsewhere");
    auto appended = open_append(dir / "ours", 0600);
    ASSERT_FALSE(appended);
    EXPECT_TRUE(is_not_regular(appended.error()));
    EXPECT_EQ(appended.error().message(), "a file with more than one name (a hard link), which vyn does not share");
    auto cut = open_truncate(dir / "ours", 0600);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(is_not_regular(cut.error()));
    EXPECT_FALSE(write_file(dir / "ours", "ours", 0600));
    // Both texts are 14 bytes long, so the length gives no reason to decline; the second name
    // does.
    auto in_place = overwrite_same_size(dir / "ours", "SOMEONE ELSE'S");
    ASSERT_TRUE(in_place);
    EXPECT_FALSE(*in_place);
    EXPECT_EQ(read_file(dir / "elsewhere").value_or(""), "someone else's");
    EXPECT_EQ(mode_of(dir / "elsewhere"), mode_before);

    ASSERT_TRUE(write_file(dir / "alone", "longer text", 0600));
    ASSERT_TRUE(touch_at(dir / "alone", 1'000'000'000));
    ASSERT_TRUE(write_file(dir / "alone", "short", 0600));
    // The earlier text was 11 bytes and this one is 5: without the cut, the end of the old text
    // would still follow.
    EXPECT_EQ(read_file(dir / "alone").value_or(""), "short");
    // Set back to a time long past, so that a stamp made by the writes below is later. The second
    // of them puts nothing into a file that is already empty.
    ASSERT_TRUE(touch_at(dir / "alone", 1'000'000'000));
    ASSERT_TRUE(write_file(dir / "alone", "", 0600));
    ASSERT_TRUE(write_file(dir / "alone", "", 0600));
    EXPECT_GT(file_stamp(dir / "alone")->mtime_ns, 1'000'000'000);
}

TEST(FileLock, ContendsBetweenTwoDescriptorsOfOneProcess) {
    TempDir dir;
    auto first = FileLock::try_acquire(dir / "x.lock");
    ASSERT_TRUE(first);
    // A classic fcntl record lock belongs to the process and would let this second attempt
    // through; the lock here has to keep two openings apart even within one process.
    auto second = FileLock::try_acquire(dir / "x.lock");
    ASSERT_FALSE(second);
    EXPECT_TRUE(is_lock_contention(second.error()));
    { auto released = std::move(*first); }
    // The line above moved the lock into a local whose scope has ended, so the name is free again.
    EXPECT_TRUE(FileLock::try_acquire(dir / "x.lock"));
    EXPECT_EQ(*file_byte_size(dir / "x.lock"), 0u) << "a lock file stays on disk, empty";
}

TEST(FileLock, ContendsAcrossProcessesAndIsReleasedWhenTheHolderEnds) {
    TempDir dir;
    auto path = dir / "p.lock";
    // The child writes one byte here after its attempt, so the parent knows the lock is held
    // without guessing at a delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Taken after the fork, so the parent has no copy of the descriptor. The child leaves
        // through _exit, which runs no destructors: the lock is freed by the kernel closing the
        // child's files.
        auto held = FileLock::acquire(path);
        char c = held ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::usleep(200 * 1000);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child reports; 'n' would mean it never got the lock and the rest would
    // prove nothing.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // Has to run while the child still sleeps with the lock, within its 200 milliseconds.
    auto busy = FileLock::try_acquire(path);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(is_lock_contention(busy.error()));
    // The blocking form waits for the child to end, then gets the lock.
    auto waited = FileLock::acquire(path);
    EXPECT_TRUE(waited);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace vyn::sys
