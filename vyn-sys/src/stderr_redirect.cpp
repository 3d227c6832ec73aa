/*
 * Points standard error at another open file, makes a copy of the present one, and identifies
 * files by device and inode, so that a descriptor and a path can be compared.
 */
#include "vyn/sys/stderr_redirect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vyn::sys {

Result<void> redirect_stderr(const Fd& fd) {
    for (;;) {
        if (::dup2(fd.get(), kStderrFd) >= 0) return {};
        if (errno != EINTR && errno != EBUSY) return std::unexpected(last_error());
    }
}

Result<Fd> duplicate_stderr() {
    // The 3 is the lowest number the copy may get, so it cannot land on 0, 1 or 2.
    int fd = ::fcntl(kStderrFd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(last_error());
    return Fd(fd);
}

Result<FileIdentity> fd_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    return FileIdentity{st.st_dev, st.st_ino};
}

Result<FileIdentity> path_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace vyn::sys
