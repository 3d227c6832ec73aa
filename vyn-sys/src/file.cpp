#include "vyn/sys/file.hpp"

#include "vyn/sys/dir_at.hpp"

#include "vyn/sys/write_all.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vyn::sys {

namespace {

Result<Fd> open_with(const std::filesystem::path& path, int flags, unsigned mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

enum class NotRegular { Fifo = 1, Socket, CharDevice, BlockDevice, Other, Symlink, SharedName };

class NotRegularCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "vyn.not_regular"; }
    std::string message(int value) const override {
        switch (static_cast<NotRegular>(value)) {
            case NotRegular::Fifo:
                return "not a regular file (a FIFO)";
            case NotRegular::Socket:
                return "not a regular file (a socket)";
            case NotRegular::CharDevice:
                return "not a regular file (a character device)";
            case NotRegular::BlockDevice:
                return "not a regular file (a block device)";
            case NotRegular::Symlink:
                return "a symbolic link, which vyn does not follow there";
            case NotRegular::SharedName:
                return "a file with more than one name (a hard link), which vyn does not share";
            case NotRegular::Other:
                break;
        }
        return "not a regular file";
    }
};

const std::error_category& not_regular_category() {
    static const NotRegularCategory category;
    return category;
}

}  // namespace

std::error_code not_regular_code(unsigned mode) noexcept {
    // A directory keeps the system's own word for it, which callers already know.
    if (S_ISDIR(mode)) return errno_code(EISDIR);
    NotRegular kind = NotRegular::Other;
    if (S_ISFIFO(mode))
        kind = NotRegular::Fifo;
    else if (S_ISSOCK(mode))
        kind = NotRegular::Socket;
    else if (S_ISCHR(mode))
        kind = NotRegular::CharDevice;
    else if (S_ISBLK(mode))
        kind = NotRegular::BlockDevice;
    return {static_cast<int>(kind), not_regular_category()};
}

namespace {

// Opens a file that must be a regular one. The open itself never waits: a
// FIFO, a device or a socket planted at the name would otherwise hold the
// caller until somebody opened the other end (or forever). Whatever stands
// there is looked at through the descriptor, so the thing refused is the
// thing opened, and a regular file then gets back the blocking mode its
// callers expect (unless they ask for the flag themselves). `seen`, when
// given, gets what the descriptor's look found.
// `sole`: a file that has another name too (a hard link) is refused, for a
// writer whose bytes must not reach a file elsewhere that shares the inode.
Result<Fd> open_regular_with(const std::filesystem::path& path, int flags, unsigned mode,
                             struct stat* seen = nullptr, bool sole = false) {
    auto fd = open_with(path, flags | O_NONBLOCK, mode);
    if (!fd) {
        // A FIFO opened for writing with no reader fails with ENXIO, and a
        // socket's name with ENXIO too: say what stands there instead.
        if (fd.error().value() == ENXIO || fd.error().value() == EOPNOTSUPP || fd.error().value() == EISDIR) {
            struct stat st {};
            const int rc = (flags & O_NOFOLLOW) != 0 ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
            if (rc == 0 && !S_ISREG(st.st_mode)) return std::unexpected(not_regular_code(st.st_mode));
        }
        return fd;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_code(st.st_mode));
    if (sole && st.st_nlink > 1)
        return std::unexpected(std::error_code(static_cast<int>(NotRegular::SharedName), not_regular_category()));
    if (seen) *seen = st;
    if ((flags & O_NONBLOCK) == 0) {
        const int now = ::fcntl(fd->get(), F_GETFL);
        if (now < 0 || ::fcntl(fd->get(), F_SETFL, now & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    }
    return fd;
}

}  // namespace

bool is_not_regular(std::error_code ec) noexcept {
    return ec.category() == not_regular_category() ||
           (ec.category() == std::system_category() && ec.value() == EISDIR);
}

std::error_code last_error() noexcept {
    return errno_code(errno);
}
std::error_code errno_code(int err) noexcept {
    return {err, std::system_category()};
}

Result<Fd> open_read(const std::filesystem::path& path) {
    return open_regular_with(path, O_RDONLY, 0);
}

Result<Fd> open_read_any(const std::filesystem::path& path) {
    return open_with(path, O_RDONLY, 0);
}

Result<Fd> open_read_regular(const std::filesystem::path& path) {
    return open_regular_with(path, O_RDONLY | O_NOFOLLOW, 0);
}

Result<Fd> open_read_sole(const std::filesystem::path& path) {
    struct stat st {};
    auto fd = open_regular_with(path, O_RDONLY | O_NOFOLLOW, 0, &st);
    if (!fd) {
        if (fd.error() == std::error_code(ELOOP, std::system_category()))
            return std::unexpected(std::error_code(static_cast<int>(NotRegular::Symlink), not_regular_category()));
        return fd;
    }
    if (st.st_nlink > 1)
        return std::unexpected(std::error_code(static_cast<int>(NotRegular::SharedName), not_regular_category()));
    return fd;
}

std::optional<std::error_code> sole_file_refusal(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode))
        return std::error_code(static_cast<int>(NotRegular::Symlink), not_regular_category());
    if (!S_ISREG(st.st_mode)) return not_regular_code(st.st_mode);
    if (st.st_nlink > 1) return std::error_code(static_cast<int>(NotRegular::SharedName), not_regular_category());
    return std::nullopt;
}

Result<Fd> create_exclusive(const std::filesystem::path& path, unsigned mode) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

// Cut only once the file is known to be this name's alone: O_TRUNC would cut a
// second name's file before it could be looked at. (ftruncate stamps the
// modification time as O_TRUNC does, even on an empty file.)
Result<Fd> open_truncate(const std::filesystem::path& path, unsigned mode) {
    auto fd = open_regular_with(path, O_WRONLY | O_CREAT | O_NOFOLLOW, mode, nullptr, true);
    if (fd && ::ftruncate(fd->get(), 0) != 0) return std::unexpected(last_error());
    return fd;
}

Result<Fd> open_append(const std::filesystem::path& path, unsigned mode) {
    return open_regular_with(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, mode, nullptr, true);
}

Result<Fd> open_no_truncate(const std::filesystem::path& path, unsigned mode) {
    return open_regular_with(path, O_WRONLY | O_CREAT | O_NOFOLLOW, mode);
}

Result<void> write_all(const Fd& fd, std::string_view bytes) {
    return write_all(fd.get(), bytes);
}

Result<bool> overwrite_same_size(const std::filesystem::path& path, std::string_view bytes) {
    struct stat st {};
    // Left non-blocking, which a regular file ignores: two calls fewer.
    auto fd = open_regular_with(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0, &st);
    if (!fd) {
        const int err = fd.error().value();
        if (err == ENOENT || err == ELOOP || is_not_regular(fd.error())) return false;
        return std::unexpected(fd.error());
    }
    if (static_cast<std::uint64_t>(st.st_size) != bytes.size() || st.st_nlink > 1) return false;
    if (auto written = write_all_at(*fd, 0, bytes); !written) return std::unexpected(written.error());
    return true;
}

Result<std::string> read_all(const Fd& fd) {
    std::string out;
    // A regular file is read straight into a buffer of its size, plus the one
    // byte that meets its end: a large one is neither copied through a small
    // buffer nor regrown on the way. The size is only a hint (the file may
    // grow under us): whatever follows it is read by the loop below. A file
    // whose size says nothing (under /proc) takes that loop from the start.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error());
            }
            if (n == 0) {
                out.resize(got);
                return out;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_up_to(const Fd& fd, std::size_t max_bytes) {
    std::string out;
    char buf[65536];
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_from(const Fd& fd, std::uint64_t offset) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(offset + out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_at(const Fd& fd, std::uint64_t offset, std::size_t max_bytes) {
    std::string out(max_bytes, '\0');
    std::size_t got = 0;
    while (got < max_bytes) {
        ssize_t n = ::pread(fd.get(), out.data() + got, max_bytes - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Result<void> write_all_at(const Fd& fd, std::uint64_t offset, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(fd.error());
    return read_all(*fd);
}

Result<std::string> read_given_file(const std::filesystem::path& path) {
    auto fd = open_read_any(path);
    if (!fd) return std::unexpected(fd.error());
    return read_all(*fd);
}

Result<void> touch_now(const std::filesystem::path& path) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return std::unexpected(last_error());
    return {};
}

Result<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_code(st.st_mode));
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<void> touch_at(const std::filesystem::path& path, std::int64_t ns) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    const timespec both[2] = {at, at};
    if (::utimensat(AT_FDCWD, path.c_str(), both, 0) != 0) return std::unexpected(last_error());
    return {};
}

namespace {

Result<std::string> read_bounded_with(const std::filesystem::path& path, std::size_t max_bytes, int flags) {
    // The descriptor stays non-blocking: a regular file reads the same with
    // the flag, and clearing it cost every record read two system calls.
    struct stat st {};
    auto fd = open_regular_with(path, O_RDONLY | O_NONBLOCK | flags, 0, &st);
    if (!fd) {
        if ((flags & O_NOFOLLOW) != 0 && fd.error() == std::error_code(ELOOP, std::system_category()))
            return std::unexpected(std::error_code(static_cast<int>(NotRegular::Symlink), not_regular_category()));
        return std::unexpected(fd.error());
    }
    // The size is only a hint (the file may change under us): it spares the
    // regrowth of a large document and refuses an oversized one unread; the
    // loop below still enforces the bound on what is actually read. A read
    // asks for one byte more than the size, into the string itself: a file
    // that gave all its size and less than asked is at its end, so a record
    // that did not grow is read with one call and no copy. Files of the
    // kernel's (/proc) say 0 and come a page at a time: they are read until a
    // read gives nothing.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(errno_code(EFBIG));
    std::string out;
    std::size_t want = std::min(static_cast<std::size_t>(st.st_size) + 1, max_bytes + 1);
    for (;;) {
        const std::size_t had = out.size();
        out.resize(had + want);
        const ssize_t n = ::read(fd->get(), out.data() + had, want);
        if (n < 0) {
            out.resize(had);
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        out.resize(had + static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return std::unexpected(errno_code(EFBIG));
        if (n == 0) return out;
        const auto size = static_cast<std::size_t>(st.st_size);
        if (size > 0 && static_cast<std::size_t>(n) < want && out.size() >= size) return out;
        want = std::min<std::size_t>(65536, max_bytes + 1 - out.size());
    }
}

}  // namespace

Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_bounded_with(path, max_bytes, 0);
}

Result<std::string> read_file_bounded_no_follow(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_bounded_with(path, max_bytes, O_NOFOLLOW);
}

Result<std::uint64_t> copy_all(const Fd& from, const Fd& to) {
    std::uint64_t copied = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(from.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return copied;
        if (auto written = write_all(to, std::string_view(buf, static_cast<std::size_t>(n))); !written)
            return std::unexpected(written.error());
        copied += static_cast<std::uint64_t>(n);
    }
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    auto fd = open_truncate(path, mode);
    if (!fd) return std::unexpected(fd.error());
    return write_all(*fd, bytes);
}

Result<void> sync(const Fd& fd) {
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> sync_dir(const std::filesystem::path& dir) {
    auto fd = open_with(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY, 0);
    if (!fd) return std::unexpected(fd.error());
    // Some file systems cannot flush a directory and say so with EINVAL; there is
    // nothing more durable to be had there, so that is not a failure.
    if (::fsync(fd->get()) != 0 && errno != EINVAL) return std::unexpected(last_error());
    return {};
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> exchange_files(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno == ENOSYS) return std::unexpected(errno_code(EINVAL));
    return std::unexpected(last_error());
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    ::unlink(from.c_str());
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> create_dir(const std::filesystem::path& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> create_dirs(const std::filesystem::path& path, unsigned mode) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_code(ENOTDIR));
        return {};
    }
    if (err != ENOENT) return std::unexpected(errno_code(err));
    auto parent = path.parent_path();
    if (parent.empty() || parent == path) return std::unexpected(errno_code(err));
    if (auto made = create_dirs(parent, mode); !made) return made;
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    if (errno == EEXIST) return create_dirs(path, mode);  // another process won the race
    return std::unexpected(last_error());
}

void create_dirs(const std::filesystem::path& path, unsigned mode, std::error_code& ec) {
    auto made = create_dirs(path, mode);
    ec = made ? std::error_code{} : made.error();
}

Result<std::optional<unsigned>> make_dir_private(const std::filesystem::path& dir) {
    // Through a descriptor, so that the directory checked is the one changed.
    auto fd = open_with(dir, O_RDONLY | O_DIRECTORY, 0);
    if (!fd) {
        if (fd.error().value() == ENOENT) return std::nullopt;
        return std::unexpected(fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
    const unsigned mode = st.st_mode & 07777;
    if (st.st_uid != ::geteuid() || (mode & S_ISVTX) != 0 || (mode & 077) == 0) return std::nullopt;
    if (::fchmod(fd->get(), 0700) != 0) return std::unexpected(last_error());
    return mode;
}

Result<std::optional<unsigned>> make_file_private(const std::filesystem::path& path) {
    auto fd = open_read_sole(path);
    if (!fd) {
        if (fd.error().value() == ENOENT && fd.error().category() == std::system_category()) return std::nullopt;
        return std::unexpected(fd.error());
    }
    return make_fd_private(*fd);
}

Result<std::optional<unsigned>> make_fd_private(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_code(st.st_mode));
    if (st.st_nlink > 1)
        return std::unexpected(std::error_code(static_cast<int>(NotRegular::SharedName), not_regular_category()));
    const unsigned mode = st.st_mode & 07777;
    if ((mode & 077) == 0) return std::nullopt;
    if (st.st_uid != ::geteuid()) return std::unexpected(errno_code(EPERM));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_error());
    return mode;
}

Result<EntryKind> entry_kind(const std::filesystem::path& path, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
        return std::unexpected(last_error());
    }
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

Result<std::uint64_t> file_byte_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> fd_byte_size(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::filesystem::path> current_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec);
    return dir;
}

}  // namespace vyn::sys
