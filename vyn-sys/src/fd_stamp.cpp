/*
 * Stamps an open descriptor with its device, inode, size and modification time in nanoseconds: 2 s
 * and 5 ns give 2'000'000'005.
 */
#include "vyn/sys/fd_stamp.hpp"

#include <sys/stat.h>

namespace vyn::sys {

Result<FileStamp> file_stamp(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace vyn::sys
