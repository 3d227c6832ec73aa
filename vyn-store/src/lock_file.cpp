/*
 * Provides two file locks between processes: one per worktree, waited for up to a bound, and one
 * per home for spawning the daemon. A worktree is mapped to a lock file by hashing its path, and
 * acquiring polls that file until it is free or the time is up. The lock is held through the
 * returned object, so a caller must keep it for as long as it needs the exclusion.
 */
#include "vyn/store/lock_file.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <thread>

#include "text.hpp"
#include "vyn/proto/lower_case.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::store {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Path worktree_lock_path(const Path& base, const Path& worktree) {
    std::error_code ec;
    Path canonical = std::filesystem::canonical(worktree, ec);
    // Resolving the path lets different spellings of an existing worktree share one lock; if that
    // fails, the path is used as given. Lower-casing makes paths that differ only in case share a
    // lock too.
    std::string key = proto::full_lower_case(proto::lossy_utf8((ec ? worktree : canonical).string()));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::string name;
    // Eight digest bytes give a file name of 16 hex digits.
    for (int i = 0; i < 8; ++i)
        name += fmt::format("{:02x}", digest[i]);
    return base / "vyn-wt-locks" / (name + ".lock");
}

std::chrono::milliseconds worktree_lock_wait_setting() {
    if (auto v = sys::env_var("VYN_TEST_WT_LOCK_WAIT_MS")) {
        if (auto ms = text::parse_u64(proto::trim_unicode_white_space(*v))) {
            // Past what a duration holds is no bound at all, in practice.
            constexpr auto cap = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
            // The value is capped before the cast, since a larger one would turn negative as a
            // signed count and end the wait at once. A setting that doesn't parse falls through to
            // ten seconds.
            return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, cap)));
        }
    }
    return std::chrono::seconds(10);
}

bool is_lock_contended(const IoError& e) {
    return sys::is_lock_contention(e.code);
}

IoResult<WorktreeLock> worktree_lock_acquire(const Path& base, const Path& worktree,
                                             std::chrono::milliseconds bound) {
    Path path = worktree_lock_path(base, worktree);
    if (auto made = create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
    auto fd = sys::open_no_truncate(path, 0600);
    if (!fd) return std::unexpected(IoError::system(fd.error()));
    auto t0 = Clock::now();
    for (;;) {
        auto locked = sys::try_lock_exclusive(*fd);
        if (locked) {
            auto held = sys::FileLock::adopt(std::move(*fd), path, false);
            if (!held) return std::unexpected(IoError::system(held.error()));
            return WorktreeLock{path, std::move(*held)};
        }
        // Only contention is worth another try; other errors return at once.
        if (!sys::is_lock_contention(locked.error())) return std::unexpected(IoError::system(locked.error()));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        // The bound is checked after a try, so a bound of 0 still makes one attempt.
        if (waited >= bound) {
            return std::unexpected(IoError::with_text(
                std::errc::timed_out,
                fmt::format("WORKTREE_LOCK_TIMEOUT: {} not acquired after {}ms (bound {}ms) for worktree {}",
                            path.string(), waited.count(), bound.count(), worktree.string())));
        }
        // The last sleep is shortened to the time left: with a bound of 50 ms and 45 ms waited, it
        // sleeps 5 ms instead of 20.
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(std::chrono::milliseconds(20), bound - waited));
    }
}

IoResult<WorktreeLock> worktree_lock(const Path& base, const Path& worktree) {
    return worktree_lock_acquire(base, worktree, worktree_lock_wait_setting());
}

IoResult<SpawnLock> spawn_lock_acquire_in(const Path& home) {
    // The home is created first, because the lock file lies directly in it.
    if (auto made = create_private_dirs(home); !made) return std::unexpected(made.error());
    return lift(sys::FileLock::acquire(home / "daemon-spawn.lock"));
}

IoResult<SpawnLock> spawn_lock_acquire() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return spawn_lock_acquire_in(*home);
}

}  // namespace vyn::store
