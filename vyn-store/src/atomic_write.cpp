#include "vyn/store/atomic_write.hpp"
#include "vyn/proto/utf8.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

std::atomic<std::uint64_t> temp_counter{0};

// How many names a write tries before giving up: each is fresh random bits, so
// more than one clash means something else is wrong.
constexpr int temp_name_attempts = 16;

std::uint64_t random_word() {
    // sodium_init is idempotent and thread-safe; it picks the system's source.
    static const bool ready = sodium_init() >= 0;
    std::uint64_t word = 0;
    if (ready) randombytes_buf(&word, sizeof word);
    return word;
}

// Writes the temporary file; on failure removes what it created. A name that
// is taken belongs to another writer (perhaps one whose pid is ours in another
// pid namespace) and is never touched: the next name is tried instead.
IoResult<Path> write_temp(const TempNames& next_name, std::string_view content, bool durable) {
    std::optional<Path> tmp;
    sys::Result<sys::Fd> fd = std::unexpected(sys::errno_code(EEXIST));
    for (int attempt = 0; attempt < temp_name_attempts && !fd && fd.error().value() == EEXIST; ++attempt) {
        tmp = next_name();
        fd = sys::create_exclusive(*tmp, 0600);
    }
    if (!fd) return std::unexpected(IoError::system(fd.error()));
    auto written = sys::write_all(*fd, content);
    if (written && durable) written = sys::sync(*fd);
    fd->reset();
    if (!written) {
        // A partial temporary file helps nobody and, on a full disk, makes it worse.
        (void)sys::remove_file(*tmp);
        return std::unexpected(IoError::system(written.error()));
    }
    return *tmp;
}

Path parent_dir(const Path& target) {
    Path parent = target.parent_path();
    return parent.empty() ? Path(".") : parent;
}

}  // namespace

Path atomic_temp_path(const Path& target, std::uint32_t pid, std::uint64_t n, std::uint64_t nonce) {
    std::string name = target.filename().string();
    if (name.empty() || !proto::is_valid_utf8(name)) name = "epoch";
    return target.parent_path() / fmt::format("{}.tmp.{}-{}-{:016x}", name, pid, n, nonce);
}

TempNames random_temp_names(const Path& target) {
    return [target] {
        std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
        return atomic_temp_path(target, sys::current_pid(), n, random_word());
    };
}

std::chrono::milliseconds retry_backoff(std::uint32_t attempt) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(2ull * attempt, 50));
}

bool is_transient_rename_error(const IoError& e) {
    if (e.code.category() != std::system_category()) return e.is(std::errc::permission_denied);
    int v = e.code.value();
    return v == EACCES || v == EPERM || v == EBUSY;
}

IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op) {
    std::uint32_t attempts = 0;
    for (;;) {
        auto r = op();
        if (r) return r;
        ++attempts;
        if (attempts >= max_attempts || !is_transient_rename_error(r.error())) return r;
        std::this_thread::sleep_for(retry_backoff(attempts));
    }
}

IoResult<void> rename_with_retry(const Path& from, const Path& to) {
    return retry_io(10, [&] { return lift(sys::rename_file(from, to)); });
}

IoResult<void> atomic_write_via(const Path& target, std::string_view content, bool durable,
                                const TempNames& next_name) {
    auto tmp = write_temp(next_name, content, durable);
    if (!tmp) return std::unexpected(tmp.error());
    if (auto r = rename_with_retry(*tmp, target); !r) {
        (void)sys::remove_file(*tmp);
        return r;
    }
    // Without this the rename itself may be lost on a power cut although success was reported.
    if (durable) return lift(sys::sync_dir(parent_dir(target)));
    return {};
}

IoResult<void> atomic_write(const Path& target, std::string_view content, bool durable) {
    return atomic_write_via(target, content, durable, random_temp_names(target));
}

IoResult<void> write_atomic(const Path& target, std::string_view content) {
    return atomic_write(target, content, false);
}

IoResult<void> write_atomic_lazy(const Path& target, std::string_view content) {
    auto tmp = write_temp(random_temp_names(target), content, false);
    if (!tmp) return std::unexpected(tmp.error());
    // Only a regular file is swapped: whatever else holds the name (a directory, a
    // link) gets the plain rename and its answer.
    auto kind = sys::entry_kind(target, false);
    if (kind && *kind == sys::EntryKind::File && sys::exchange_files(*tmp, target)) {
        // The old content now, unless a directory took the name since the look:
        // that one is swapped back and gets the rename's refusal below.
        auto removed = sys::remove_file(*tmp);
        if (removed || removed.error() != std::errc::is_a_directory) return {};
        if (!sys::exchange_files(*tmp, target)) return {};
    }
    if (auto r = rename_with_retry(*tmp, target); !r) {
        (void)sys::remove_file(*tmp);
        return r;
    }
    return {};
}

IoResult<void> write_atomic_durable(const Path& target, std::string_view content) {
    return atomic_write(target, content, true);
}

IoResult<void> write_new_durable(const Path& target, std::string_view content) {
    auto tmp = write_temp(random_temp_names(target), content, true);
    if (!tmp) return std::unexpected(tmp.error());
    if (auto r = sys::rename_no_replace(*tmp, target); !r) {
        (void)sys::remove_file(*tmp);
        return std::unexpected(IoError::system(r.error()));
    }
    return lift(sys::sync_dir(parent_dir(target)));
}

}  // namespace vyn::store
