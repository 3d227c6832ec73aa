// Whole-file exclusive locks on lock files (flock). They contend between
// processes and equally between two descriptors of one process, and they are
// released when the holder closes the file or ends.
#pragma once

#include <filesystem>
#include <system_error>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::sys {

// Blocks until the lock is held (EINTR is retried).
Result<void> lock_exclusive(const Fd& fd);
// Takes the lock at once or fails; contention is EWOULDBLOCK (see is_lock_contention).
Result<void> try_lock_exclusive(const Fd& fd);
// Blocks until a shared lock is held: readers share it, a writer's exclusive lock excludes them.
Result<void> lock_shared(const Fd& fd);
// A shared lock at once or not at all: it meets only an exclusive holder, never
// another shared one.
Result<void> try_lock_shared(const Fd& fd);
Result<void> unlock(const Fd& fd);
// True for the error of a try that met a held lock.
bool is_lock_contention(std::error_code ec) noexcept;

// A held lock on a lock file. The file is created (0600) when missing and never
// truncated or removed; dropping the value releases the lock.
class FileLock {
  public:
    // Waits for as long as another holder keeps the lock.
    static Result<FileLock> acquire(const std::filesystem::path& path);
    // A shared hold: other shared holders go on, an exclusive one waits for all.
    static Result<FileLock> acquire_shared(const std::filesystem::path& path);
    // Fails at once when another holder keeps it (is_lock_contention of the error).
    static Result<FileLock> try_acquire(const std::filesystem::path& path);
    // Takes the lock on an already open lock file, waiting or not.
    static Result<FileLock> adopt(Fd fd, std::filesystem::path path, bool wait);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock();

    const std::filesystem::path& path() const noexcept { return path_; }
    const Fd& fd() const noexcept { return fd_; }

  private:
    FileLock(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Fd fd_;
    std::filesystem::path path_;
};

}  // namespace vyn::sys
