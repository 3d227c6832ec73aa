#include "vyn/store/atomic_write.hpp"
#include "vyn/proto/utf8.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

std::atomic<std::uint64_t> temp_counter{0};

// Writes the temporary file; on failure removes what it created.
IoResult<void> write_temp(const Path& tmp, std::string_view content, bool durable) {
    auto fd = sys::create_exclusive(tmp, 0600);
    if (!fd && fd.error().value() == EEXIST) {
        // Only a dead process with our pid can have left this name behind.
        (void)sys::remove_file(tmp);
        fd = sys::create_exclusive(tmp, 0600);
    }
    if (!fd) return std::unexpected(IoError::system(fd.error()));
    auto written = sys::write_all(*fd, content);
    if (written && durable) written = sys::sync(*fd);
    fd->reset();
    if (!written) {
        // A partial temporary file helps nobody and, on a full disk, makes it worse.
        (void)sys::remove_file(tmp);
        return std::unexpected(IoError::system(written.error()));
    }
    return {};
}

Path parent_dir(const Path& target) {
    Path parent = target.parent_path();
    return parent.empty() ? Path(".") : parent;
}

}  // namespace

Path atomic_temp_path(const Path& target, std::uint32_t pid, std::uint64_t n) {
    std::string name = target.filename().string();
    if (name.empty() || !proto::is_valid_utf8(name)) name = "epoch";
    return target.parent_path() / fmt::format("{}.tmp.{}-{}", name, pid, n);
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

IoResult<void> atomic_write(const Path& target, std::string_view content, bool durable) {
    std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
    Path tmp = atomic_temp_path(target, sys::current_pid(), n);
    if (auto w = write_temp(tmp, content, durable); !w) return w;
    if (auto r = rename_with_retry(tmp, target); !r) {
        (void)sys::remove_file(tmp);
        return r;
    }
    // Without this the rename itself may be lost on a power cut although success was reported.
    if (durable) return lift(sys::sync_dir(parent_dir(target)));
    return {};
}

IoResult<void> write_atomic(const Path& target, std::string_view content) {
    return atomic_write(target, content, false);
}

IoResult<void> write_atomic_durable(const Path& target, std::string_view content) {
    return atomic_write(target, content, true);
}

IoResult<void> write_new_durable(const Path& target, std::string_view content) {
    std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
    Path tmp = atomic_temp_path(target, sys::current_pid(), n);
    if (auto w = write_temp(tmp, content, true); !w) return w;
    if (auto r = sys::rename_no_replace(tmp, target); !r) {
        (void)sys::remove_file(tmp);
        return std::unexpected(IoError::system(r.error()));
    }
    return lift(sys::sync_dir(parent_dir(target)));
}

}  // namespace vyn::store
