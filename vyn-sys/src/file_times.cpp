/*
 * Reads a file's modification and birth times through statx, following symbolic links, as
 * milliseconds since the Unix epoch.
 */
#include "vyn/sys/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vyn::sys {

namespace {

std::int64_t stamp_ms(const struct statx_timestamp& t) {
    // tv_nsec counts forward from tv_sec even before 1970: -1 s with 500,000,000 ns gives -1000 +
    // 500 = -500.
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1'000'000);
}

}  // namespace

std::expected<FileTimes, std::error_code> file_times(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    FileTimes times;
    times.modified_ms = stamp_ms(st.stx_mtime);
    // Not every filesystem records a birth time; the returned mask tells whether this one did.
    if ((st.stx_mask & STATX_BTIME) != 0) times.birth_ms = stamp_ms(st.stx_btime);
    return times;
}

}  // namespace vyn::sys
