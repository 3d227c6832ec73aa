// Pointing the process's standard error at a file, and telling whether a
// descriptor and a path still name the same file (a log renamed away by
// another process no longer does). Used by the daemon's stderr log.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::sys {

inline constexpr int kStderrFd = 2;

// Makes `fd` the process's standard error. Descriptor 2 stays inheritable, so
// children started later write into the same file.
Result<void> redirect_stderr(const Fd& fd);
// A close-on-exec copy of the current standard error (to put it back later).
Result<Fd> duplicate_stderr();

// The file a name or a descriptor stands for.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity> fd_identity(int fd);
// Follows symbolic links; ENOENT when nothing has that name.
Result<FileIdentity> path_identity(const std::filesystem::path& path);

}  // namespace vyn::sys
