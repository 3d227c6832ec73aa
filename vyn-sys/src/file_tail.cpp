#include "vyn/sys/file_tail.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vyn::sys {

namespace {

Result<struct stat> stat_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return st;
}

// What the writer appended while the tail was being copied is copied after
// it, this many times at most: a writer faster than the copy loses the rest.
constexpr int kCatchUps = 4;

Result<void> copy_tail_to_head(const Fd& fd, std::uint64_t size, std::uint64_t keep_bytes) {
    const std::uint64_t from = size - keep_bytes;
    auto tail = read_at(fd, from, static_cast<std::size_t>(keep_bytes));
    if (!tail) return std::unexpected(tail.error());
    if (auto w = write_all_at(fd, 0, *tail); !w) return w;
    std::uint64_t kept = tail->size();
    std::uint64_t seen = from + tail->size();
    for (int i = 0; i < kCatchUps; ++i) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
        const auto now = static_cast<std::uint64_t>(st.st_size);
        if (now <= seen) break;
        // Never more than is kept: past that, the older of it would be cut anyway.
        const std::uint64_t more = std::min(now - seen, keep_bytes);
        auto appended = read_at(fd, now - more, static_cast<std::size_t>(more));
        if (!appended) return std::unexpected(appended.error());
        if (kept + appended->size() > keep_bytes) {
            // Shift what was kept so the newest bytes fit within the bound.
            const std::uint64_t drop = kept + appended->size() - keep_bytes;
            auto rest = read_at(fd, drop, static_cast<std::size_t>(kept - drop));
            if (!rest) return std::unexpected(rest.error());
            if (auto w = write_all_at(fd, 0, *rest); !w) return w;
            kept = rest->size();
        }
        if (auto w = write_all_at(fd, kept, *appended); !w) return w;
        kept += appended->size();
        seen = now;
    }
    while (::ftruncate(fd.get(), static_cast<off_t>(kept)) != 0)
        if (errno != EINTR) return std::unexpected(last_error());
    return {};
}

}  // namespace

Result<FileIdentity> sole_file_identity(const std::filesystem::path& path) {
    auto st = stat_no_follow(path);
    if (!st) return std::unexpected(st.error());
    if (auto refused = sole_file_refusal(path)) return std::unexpected(*refused);
    return FileIdentity{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

Result<bool> keep_file_tail(const std::filesystem::path& path, const FileIdentity& identity,
                            std::uint64_t over_bytes, std::uint64_t keep_bytes) {
    // Looked at by name first, so the common case (a write well within the
    // bound) opens nothing.
    auto seen = stat_no_follow(path);
    if (!seen) return std::unexpected(seen.error());
    if (!S_ISREG(seen->st_mode) || static_cast<std::uint64_t>(seen->st_size) <= over_bytes) return false;
    if (FileIdentity{static_cast<std::uint64_t>(seen->st_dev), static_cast<std::uint64_t>(seen->st_ino)} != identity)
        return false;
    int raw = -1;
    while ((raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0)
        if (errno != EINTR) return std::unexpected(last_error());
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    // The thing opened is the thing meant: no other file put at the name since.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != identity)
        return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= over_bytes || size <= keep_bytes) return false;
    const auto block = static_cast<std::uint64_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
    // Whole blocks only, and never the end of the file itself.
    const std::uint64_t cut = (size - keep_bytes) / block * block;
    if (cut > 0) {
        int rc = -1;
        while ((rc = ::fallocate(fd.get(), FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(cut))) != 0 &&
               errno == EINTR) {
        }
        if (rc == 0) return true;
        if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    }
    if (auto copied = copy_tail_to_head(fd, size, keep_bytes); !copied) return std::unexpected(copied.error());
    return true;
}

}  // namespace vyn::sys
