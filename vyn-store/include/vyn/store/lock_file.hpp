// The two lock files that keep work from running twice at once on one node:
// the worktree lock (one per git working tree, bounded wait) and the daemon
// spawn lock (one per home, unbounded wait). Lock files stay on disk, empty.
#pragma once

#include <chrono>
#include <string>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

// A held worktree lock; dropping it releases the lock.
struct WorktreeLock {
    Path path;
    sys::FileLock file;
};

// base/vyn-wt-locks/<first 8 bytes of SHA-256 of the lower-cased canonical worktree path, hex>.lock.
// A worktree that cannot be made canonical (it does not exist) is keyed as given.
Path worktree_lock_path(const Path& base, const Path& worktree);
// VYN_TEST_WT_LOCK_WAIT_MS (trimmed, decimal milliseconds, 0 allowed); 10 s otherwise.
std::chrono::milliseconds worktree_lock_wait_setting();
// Tries every 20 ms until `bound`; past it fails with timed_out and the text
// "WORKTREE_LOCK_TIMEOUT: <lock> not acquired after <n>ms (bound <b>ms) for worktree <worktree>".
IoResult<WorktreeLock> worktree_lock_acquire(const Path& base, const Path& worktree,
                                             std::chrono::milliseconds bound);
IoResult<WorktreeLock> worktree_lock(const Path& base, const Path& worktree);
// True for the error of a try that met a held lock.
bool is_lock_contended(const IoError& e);

// The held daemon spawn lock: closing (dropping) it releases the lock.
using SpawnLock = sys::FileLock;
// home/daemon-spawn.lock, waiting for as long as another holder keeps it. The home
// is created (0700) when missing.
IoResult<SpawnLock> spawn_lock_acquire_in(const Path& home);
IoResult<SpawnLock> spawn_lock_acquire();

}  // namespace vyn::store
