#include "vyn/store/lock_file.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unicode/ucasemap.h>

#include <memory>
#include <thread>

#include "vyn/proto/tunables.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::store {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that are not UTF-8 become U+FFFD, as a lossy conversion to text does.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        auto c = proto::utf8_decode_at(s, pos);
        if (c.valid) {
            out.append(s.substr(pos, c.len));
        } else {
            proto::utf8_append(out, U'\uFFFD');
        }
        pos += c.len;
    }
    return out;
}

// Full Unicode lower-casing (context-sensitive: a final sigma becomes ς).
std::string lower_case(const std::string& s) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return s;
    std::string out(s.size() + 16, '\0');
    for (int round = 0; round < 2; ++round) {
        status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                         static_cast<int32_t>(s.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return s;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return s;
}

}  // namespace

Path worktree_lock_path(const Path& base, const Path& worktree) {
    std::error_code ec;
    Path canonical = std::filesystem::canonical(worktree, ec);
    std::string key = lower_case(lossy_utf8((ec ? worktree : canonical).string()));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::string name;
    for (int i = 0; i < 8; ++i)
        name += fmt::format("{:02x}", digest[i]);
    return base / "vyn-wt-locks" / (name + ".lock");
}

std::chrono::milliseconds worktree_lock_wait_setting() {
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(*proto::tunable_number("VYN_TEST_WT_LOCK_WAIT_MS")));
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
        if (!sys::is_lock_contention(locked.error())) return std::unexpected(IoError::system(locked.error()));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        if (waited >= bound) {
            return std::unexpected(IoError::with_text(
                std::errc::timed_out,
                fmt::format("WORKTREE_LOCK_TIMEOUT: {} not acquired after {}ms (bound {}ms) for worktree {}",
                            path.string(), waited.count(), bound.count(), worktree.string())));
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(std::chrono::milliseconds(20), bound - waited));
    }
}

IoResult<WorktreeLock> worktree_lock(const Path& base, const Path& worktree) {
    return worktree_lock_acquire(base, worktree, worktree_lock_wait_setting());
}

IoResult<SpawnLock> spawn_lock_acquire_in(const Path& home) {
    if (auto made = create_private_dirs(home); !made) return std::unexpected(made.error());
    return lift(sys::FileLock::acquire(home / "daemon-spawn.lock"));
}

IoResult<SpawnLock> spawn_lock_acquire() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return spawn_lock_acquire_in(*home);
}

}  // namespace vyn::store
