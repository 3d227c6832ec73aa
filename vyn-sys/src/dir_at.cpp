#include "vyn/sys/dir_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vyn::sys {

namespace {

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
        case DT_UNKNOWN:
            return std::nullopt;
        default:
            return EntryKind::Other;
    }
}

// The layout getdents64 fills, which glibc names no type for: an inode
// number, an offset, the record's length, the entry's type, then its name.
constexpr std::size_t dirent_reclen_at = 16;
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

Result<std::vector<DirEntry>> dir_entries(const Fd& dir) {
    std::vector<DirEntry> out;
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
            at += reclen;
            const auto type = static_cast<unsigned char>(entry[dirent_type_at]);
            const std::string_view name(entry + dirent_name_at);
            if (name == "." || name == "..") continue;
            DirEntry e{std::string(name), EntryKind::Other};
            if (auto kind = kind_of_type(type)) {
                e.kind = *kind;
            } else {
                auto looked = entry_kind_at(dir, e.name, false);
                if (!looked) return std::unexpected(looked.error());
                if (*looked == EntryKind::Missing) continue;  // gone since the batch was read
                e.kind = *looked;
            }
            out.push_back(std::move(e));
        }
    }
}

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
        const int err = errno;
        if (err == ENXIO || err == EOPNOTSUPP || err == EISDIR) {
            struct stat st {};
            if (::fstatat(dir.get(), rel.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode))
                return std::unexpected(not_regular_code(st.st_mode));
        }
        return std::unexpected(errno_code(err));
    }
    const Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_code(st.st_mode));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(errno_code(EFBIG));
    // One read past the size the file had finds its end at once; a file that
    // grew meanwhile is read on to the end, still within the bound.
    std::string out;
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
    out.resize(have);
    return out;
}

}  // namespace vyn::sys
