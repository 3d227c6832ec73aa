/*
 * Takes and drops whole-file advisory locks with flock. The free functions differ only in the
 * operation they hand to one retry loop; the FileLock factories open the file, lock its descriptor
 * and move it into an object whose destructor unlocks. The lock belongs to the open file
 * description, so two separate opens of one path contend even within a single process.
 */
#include "vyn/sys/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace vyn::sys {

namespace {

Result<void> flock_retrying(const Fd& fd, int op) {
    for (;;) {
        if (::flock(fd.get(), op) == 0) return {};
        // A signal can interrupt a blocking wait without any lock having been taken, so EINTR asks
        // again and every other error ends the loop.
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

}  // namespace

Result<void> lock_exclusive(const Fd& fd) {
    return flock_retrying(fd, LOCK_EX);
}
Result<void> try_lock_exclusive(const Fd& fd) {
    return flock_retrying(fd, LOCK_EX | LOCK_NB);
}
Result<void> lock_shared(const Fd& fd) {
    return flock_retrying(fd, LOCK_SH);
}
Result<void> try_lock_shared(const Fd& fd) {
    return flock_retrying(fd, LOCK_SH | LOCK_NB);
}
Result<void> unlock(const Fd& fd) {
    return flock_retrying(fd, LOCK_UN);
}

// With LOCK_NB, flock reports a lock held elsewhere as EWOULDBLOCK. The category is compared as
// well, because the same number in another category has a different meaning.
bool is_lock_contention(std::error_code ec) noexcept {
    return ec.category() == std::system_category() && (ec.value() == EWOULDBLOCK || ec.value() == EAGAIN);
}

Result<FileLock> FileLock::adopt(Fd fd, std::filesystem::path path, bool wait) {
    auto locked = wait ? lock_exclusive(fd) : try_lock_exclusive(fd);
    if (!locked) return std::unexpected(locked.error());
    return FileLock(std::move(fd), std::move(path));
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto fd = open_no_truncate(path, 0600);
    if (!fd) return std::unexpected(fd.error());
    return adopt(std::move(*fd), path, true);
}

Result<FileLock> FileLock::acquire_shared(const std::filesystem::path& path) {
    auto fd = open_no_truncate(path, 0600);
    if (!fd) return std::unexpected(fd.error());
    // Locked here rather than through adopt(), which only takes exclusive locks.
    if (auto locked = lock_shared(*fd); !locked) return std::unexpected(locked.error());
    return FileLock(std::move(*fd), path);
}

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    auto fd = open_no_truncate(path, 0600);
    if (!fd) return std::unexpected(fd.error());
    return adopt(std::move(*fd), path, false);
}

FileLock::~FileLock() {
    // Closing alone releases the lock; the explicit unlock also releases it when a
    // forked child still shares the open file description.
    if (fd_.valid()) (void)unlock(fd_);
}

}  // namespace vyn::sys
