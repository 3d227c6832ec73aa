/*
 * Works on folders and files relative to an open directory descriptor, so a path swapped or
 * renamed meanwhile does not move the work elsewhere. One group reads: it lists a folder, tells an
 * entry's kind and loads a small file whole. The other builds: a walk descends component by
 * component, each opened below the one before, and a recursive copy reuses that same opener for
 * the folders it makes. A last step puts a finished entry in its place by name. Failures travel as
 * errno codes, and the walk adds the path it had reached.
 */
#include "vyn/sys/dir_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace vyn::sys {

namespace {

// Symlink comes out only for a mode from a lookup that did not follow links; sockets, pipes and
// devices all fall to Other.
EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

// The kind the directory itself reports, none where the file system leaves it to a lookup.
std::optional<EntryKind> kind_of_type(unsigned char type) {
    switch (type) {
        case DT_REG:
            return EntryKind::File;
        case DT_DIR:
            return EntryKind::Directory;
        case DT_LNK:
            return EntryKind::Symlink;
        // No answer, not Other: the caller must then ask with a lookup of its own.
        case DT_UNKNOWN:
            return std::nullopt;
        default:
            return EntryKind::Other;
    }
}

// The layout getdents64 fills, which glibc names no type for: an inode
// number, an offset, the record's length, the entry's type, then its name.
constexpr std::size_t dirent_reclen_at = 16;
// The type follows the two-byte length (16 + 2 = 18) and the name follows the one-byte type (18 +
// 1 = 19).
constexpr std::size_t dirent_type_at = 18;
constexpr std::size_t dirent_name_at = 19;

}  // namespace

Result<Fd> open_dir(const std::filesystem::path& dir) {
    for (;;) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

// Reads from the descriptor's current position and leaves it at the end, so a second listing needs
// a fresh or rewound descriptor. Entries come in the order the file system gives them, and any
// error discards the whole list.
Result<std::vector<DirEntry>> dir_entries(const Fd& dir) {
    std::vector<DirEntry> out;
    // Aligned because the kernel lays records with 64-bit fields into it.
    alignas(8) char buf[32768];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return out;
        for (long at = 0; at < n;) {
            const char* entry = buf + at;
            unsigned short reclen = 0;
            std::memcpy(&reclen, entry + dirent_reclen_at, sizeof reclen);
            // Advances before the skips below, so that a `continue` still moves on to the next
            // record. The length includes the name's terminator and padding: a two-letter name
            // takes 19 + 2 + 1 = 22 bytes, rounded up to 24.
            at += reclen;
            const auto type = static_cast<unsigned char>(entry[dirent_type_at]);
            const std::string_view name(entry + dirent_name_at);
            if (name == "." || name == "..") continue;
            DirEntry e{std::string(name), EntryKind::Other};
            if (auto kind = kind_of_type(type)) {
                e.kind = *kind;
            } else {
                // Looked up without following, so a link is reported as a link here just as the
                // directory's own type byte would report it.
                auto looked = entry_kind_at(dir, e.name, false);
                if (!looked) return std::unexpected(looked.error());
                if (*looked == EntryKind::Missing) continue;  // gone since the batch was read
                e.kind = *looked;
            }
            out.push_back(std::move(e));
        }
    }
}

// An absent entry is an answer, not an error, and so is a path that runs through something other
// than a folder. With `follow`, a link whose target is gone counts as Missing; without it, the
// same link is a Symlink.
Result<EntryKind> entry_kind_at(const Fd& dir, const std::string& rel, bool follow) {
    struct stat st {};
    if (::fstatat(dir.get(), rel.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
        return std::unexpected(last_error());
    }
    return kind_of_mode(st.st_mode);
}

Result<std::string> read_file_bounded_at(const Fd& dir, const std::string& rel, std::size_t max_bytes) {
    // Opened without waiting, as every regular-only opener is; the descriptor
    // is only read and then closed, so it keeps that mode (a regular file's
    // reads ignore it).
    int raw = -1;
    for (;;) {
        raw = ::openat(dir.get(), rel.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (raw >= 0 || errno != EINTR) break;
    }
    if (raw < 0) {
        // Kept aside because the lookup below may overwrite errno. These three codes can mean a
        // socket, device or folder; only when the lookup confirms that is the clearer code given,
        // otherwise the open's own error stands.
        const int err = errno;
        if (err == ENXIO || err == EOPNOTSUPP || err == EISDIR) {
            struct stat st {};
            if (::fstatat(dir.get(), rel.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode))
                return std::unexpected(not_regular_code(st.st_mode));
        }
        return std::unexpected(errno_code(err));
    }
    const Fd fd(raw);
    // Asked of the descriptor, not the path, so the checks hold for the very file that is read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_code(st.st_mode));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(errno_code(EFBIG));
    // One read past the size the file had finds its end at once; a file that
    // grew meanwhile is read on to the end, still within the bound.
    std::string out;
    // The extra byte tells a full file from a grown one. With a size of 10 and a bound of 100 the
    // buffer is 11: a read of 10 leaves room and ends the loop, while a read of 11 shows growth
    // and doubles it to 22. With a bound of 10 the buffer never passes 11, and filling it means
    // EFBIG.
    out.resize(std::min(static_cast<std::size_t>(st.st_size) + 1, max_bytes + 1));
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        have += static_cast<std::size_t>(n);
        if (n == 0 || have < out.size()) break;
        if (out.size() > max_bytes) return std::unexpected(errno_code(EFBIG));
        out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    // Cuts off the unused tail, at least the one spare byte.
    out.resize(have);
    return out;
}

// The first three cases match codes open_component gives: ELOOP for a link, ENOTDIR for a
// non-folder, EPERM for a foreign owner. A change to its codes must be carried over here.
std::string DirWalkError::text() const {
    if (code == std::error_code(ELOOP, std::system_category()))
        return fmt::format("{} is a symbolic link, which vyn does not follow", at.string());
    if (code == std::error_code(ENOTDIR, std::system_category()))
        return fmt::format("{} is not a folder", at.string());
    if (code == std::error_code(EPERM, std::system_category()))
        return fmt::format("{} belongs to another user", at.string());
    return fmt::format("{}: {}", at.string(), code.message());
}

namespace {

// Opens the component `name` below `dir` as a folder of ours, never through a link.
Result<Fd> open_component(int dir, const std::string& name) {
    for (;;) {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            Fd opened(fd);
            struct stat st {};
            if (::fstat(opened.get(), &st) != 0) return std::unexpected(last_error());
            // The owner is read from the opened descriptor, so the folder checked is the folder
            // handed back.
            if (st.st_uid != ::geteuid()) return std::unexpected(errno_code(EPERM));
            return opened;
        }
        if (errno == EINTR) continue;
        const int err = errno;
        // With O_DIRECTORY a link may be reported as ENOTDIR: say which it is.
        struct stat st {};
        if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(errno_code(ELOOP));
        return std::unexpected(errno_code(err));
    }
}

}  // namespace

// Walks `rel` from `base`, holding only the deepest folder open. For `a/./b` it opens `a`, skips
// the dot, then opens `b` below `a`. Each component must be a real folder of the effective user;
// `base` itself is not checked. `base_path` serves only to name the failing place in errors.
std::expected<Fd, DirWalkError> open_dir_below(const Fd& base, const std::filesystem::path& base_path,
                                               const std::filesystem::path& rel, bool create) {
    std::filesystem::path at = base_path;
    if (rel.is_absolute()) return std::unexpected(DirWalkError{rel, errno_code(EINVAL)});
    std::optional<Fd> current;
    for (const auto& part : rel) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        at /= part;
        // Refused even where it would stay below the base, since going up would leave the chain of
        // checked folders.
        if (name == "..") return std::unexpected(DirWalkError{at, errno_code(EINVAL)});
        const int parent = current ? current->get() : base.get();
        auto next = open_component(parent, name);
        if (!next && next.error() == std::error_code(ENOENT, std::system_category()) && create) {
            // EEXIST is accepted because another process may have made the folder first; the
            // second open puts it through the same owner and link checks.
            if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
                return std::unexpected(DirWalkError{at, last_error()});
            next = open_component(parent, name);
        }
        if (!next) return std::unexpected(DirWalkError{at, next.error()});
        // Closes the previous folder, which is no longer needed once its child is open.
        current.emplace(std::move(*next));
    }
    if (current) return std::move(*current);
    // No component: the base itself, through a descriptor of its own.
    const int fd = ::fcntl(base.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(DirWalkError{at, last_error()});
    return Fd(fd);
}

namespace {

// Links in the source are followed, so the copy holds plain files and folders only. The target
// name must be free: both the mkdir and the exclusive create fail with EEXIST otherwise. A failure
// part way leaves what was already copied.
Result<void> copy_tree_to(const std::filesystem::path& source, int dir, const std::string& name) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(dir, name.c_str(), 0700) != 0) return std::unexpected(last_error());
        auto made = open_component(dir, name);
        if (!made) return std::unexpected(made.error());
        // mkdirat's mode is cut by the umask: the folder is made exactly private.
        if (::fchmod(made->get(), 0700) != 0) return std::unexpected(last_error());
        std::error_code ec;
        std::vector<std::string> names;
        for (auto it = std::filesystem::directory_iterator(source, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) return std::unexpected(ec);
        // Gives a fixed copying order, whatever order the file system lists.
        std::ranges::sort(names);
        for (const auto& child : names)
            if (auto copied = copy_tree_to(source / child, made->get(), child); !copied) return copied;
        return {};
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_code(st.st_mode));
    auto from = open_read(source);
    if (!from) return std::unexpected(from.error());
    // Keeps only whether anyone may execute the file: 0755 becomes 0700, 0644 becomes 0600.
    const mode_t mode = (st.st_mode & 0111) != 0 ? 0700 : 0600;
    int raw = -1;
    for (;;) {
        raw = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (raw >= 0 || errno != EINTR) break;
    }
    if (raw < 0) return std::unexpected(last_error());
    const Fd to(raw);
    // The umask may have cut the mode given at creation, as with folders above.
    if (::fchmod(to.get(), mode) != 0) return std::unexpected(last_error());
    if (auto copied = copy_all(*from, to); !copied) return std::unexpected(copied.error());
    return {};
}

}  // namespace

Result<void> copy_tree_into(const std::filesystem::path& source, const Fd& dir, const std::string& name) {
    return copy_tree_to(source, dir.get(), name);
}

// True means the two names were swapped and the former content of `to` now sits at `from`, for the
// caller to deal with; false means `from` was moved and its name is gone. The swap is a single
// step, so `to` is never absent in between.
Result<bool> place_at(const Fd& dir, const std::string& from, const std::string& to) {
    if (::syscall(SYS_renameat2, dir.get(), from.c_str(), dir.get(), to.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // Nothing at `to` (or no swap on this file system): a plain rename, which
    // replaces only an empty folder or a file.
    if (::renameat(dir.get(), from.c_str(), dir.get(), to.c_str()) != 0) return std::unexpected(last_error());
    return false;
}

}  // namespace vyn::sys
