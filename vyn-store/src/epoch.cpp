/*
 * Keeps a persisted 64-bit counter whose path and last known value travel together in an
 * EpochCounter. Reserving numbers and jumping ahead both take a lock file, reread the disk, start
 * from the larger of disk and memory, write the result, and only then update memory. Opening reads
 * without the lock, and text that does not parse is announced and counted as 0.
 */
#include "vyn/store/epoch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

namespace {

// Unreadable covers a failed read and invalid UTF-8; Unparsable means valid text that is not a
// number. Zero bytes are valid UTF-8, so a file full of them ends up as Unparsable.
enum class ReadOutcome { Unreadable, Unparsable, Value };

struct FileValue {
    ReadOutcome outcome = ReadOutcome::Unreadable;
    std::uint64_t value = 0;
    std::string content;
};

FileValue read_counter(const Path& path) {
    auto content = sys::read_file(path);
    if (!content || !proto::is_valid_utf8(*content)) return {};
    auto value = text::parse_u64(proto::trim_unicode_white_space(*content));
    // Only this outcome carries the content, because epoch_open_at passes it on to be described in
    // the emitted line.
    if (!value) return {ReadOutcome::Unparsable, 0, std::move(*content)};
    return {ReadOutcome::Value, *value, {}};
}

// Holds the counter's lock file while a value is taken.
IoResult<sys::FileLock> lock_counter(const Path& path) {
    if (path.has_parent_path()) {
        if (auto made = create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
    }
    Path lock_path = path;
    // Appending with += extends the file name instead of adding a path segment: ".../epoch"
    // becomes ".../epoch.lock".
    lock_path += ".lock";
    return lift(sys::FileLock::acquire(lock_path));
}

// The larger of what the file holds now and what this counter knows.
std::uint64_t fresh_base(const EpochCounter& counter) {
    FileValue on_disk = read_counter(counter.path);
    // A failed or unparsable read counts as 0, so memory wins. With 7 in memory and 12 on disk,
    // written by another process, the base is 12.
    return std::max(counter.current, on_disk.outcome == ReadOutcome::Value ? on_disk.value : 0);
}

}  // namespace

std::uint64_t epoch_degraded_zero(std::string_view content, const Path& path) {
    // std::all_of is true for an empty range, so the emptiness test keeps an empty file from being
    // reported as zero bytes.
    bool nul_husk =
        !content.empty() && std::all_of(content.begin(), content.end(), [](char c) { return c == '\0'; });
    std::string detail =
        nul_husk
            ? fmt::format(
                  "NUL husk ({} zero bytes) — a hard reset landed inside this file's rename-to-flush window",
                  content.size())
            : std::string("unparsable contents");
    proto::emit_line(
        fmt::format("EPOCH_DEGRADE:{}: {} — counter reads 0 until the fleet-lease fast-forward repairs it "
                    "(KNOWN-HAZARDS 7.60) [REQ-ROSTER-SELF-LEASE-HEAL]",
                    path.string(), detail));
    return 0;
}

EpochCounter epoch_open_at(const Path& path) {
    FileValue on_disk = read_counter(path);
    // An unreadable file, a missing one included, starts at 0 with no message; only unparsable
    // text is announced.
    std::uint64_t current = on_disk.value;
    if (on_disk.outcome == ReadOutcome::Unparsable) current = epoch_degraded_zero(on_disk.content, path);
    return EpochCounter{path, current};
}

IoResult<EpochCounter> epoch_open() {
    auto path = epoch_path();
    if (!path) return std::unexpected(path.error());
    return epoch_open_at(*path);
}

std::uint64_t epoch_current(const EpochCounter& counter) {
    return counter.current;
}

// Takes no lock and compares nothing with the disk. The callers below hold the counter's lock and
// have already worked out a value that does not go backwards.
IoResult<void> epoch_persist(const EpochCounter& counter, std::uint64_t value) {
    if (counter.path.has_parent_path()) {
        if (auto made = create_private_dirs(counter.path.parent_path()); !made) return made;
    }
    return write_atomic_durable(counter.path, fmt::format("{}", value));
}

IoResult<std::uint64_t> epoch_next(EpochCounter& counter) {
    return epoch_reserve(counter, 1);
}

// Returns the first of count consecutive numbers. With base 10 and count 5 the file gets 15 and
// the result is 11, so the caller owns 11 to 15.
IoResult<std::uint64_t> epoch_reserve(EpochCounter& counter, std::uint64_t count) {
    if (count == 0) return std::unexpected(IoError::with_text(std::errc::invalid_argument, "an empty reservation"));
    auto lock = lock_counter(counter.path);
    if (!lock) return std::unexpected(lock.error());
    std::uint64_t base = fresh_base(counter);
    // Written as a subtraction so that the test itself cannot wrap; a sum of exactly UINT64_MAX
    // still passes.
    if (base > UINT64_MAX - count) {
        return std::unexpected(IoError::with_text(
            std::errc::value_too_large, "epoch counter overflowed u64 — unreachable in any real lifetime"));
    }
    std::uint64_t end = base + count;
    // The disk goes first: if the write fails, memory is unchanged, and if the process dies
    // afterwards, numbers are skipped instead of handed out twice.
    if (auto written = epoch_persist(counter, end); !written) return std::unexpected(written.error());
    counter.current = end;
    return base + 1;
}

IoResult<bool> epoch_fast_forward(EpochCounter& counter, std::uint64_t seen) {
    // Answers without the lock when memory is already past seen. An equal value goes on, because
    // the counter has to end above seen.
    if (counter.current > seen) return false;
    auto lock = lock_counter(counter.path);
    if (!lock) return std::unexpected(lock.error());
    std::uint64_t base = fresh_base(counter);
    if (base > seen) {
        // The file was already past seen, so its value is adopted and nothing is written.
        counter.current = base;
        return false;
    }
    // At the maximum the value stays put, since adding 1 would wrap to 0.
    std::uint64_t jumped = seen == UINT64_MAX ? seen : seen + 1;
    if (auto written = epoch_persist(counter, jumped); !written) return std::unexpected(written.error());
    proto::emit_line(
        fmt::format("EPOCH_FAST_FORWARD:{}->{}: our fleet-replicated roster row holds lease {} — jumping "
                    "past it so our own advertisements are admitted again (KNOWN-HAZARDS 7.60) "
                    "[REQ-ROSTER-SELF-LEASE-HEAL]",
                    base, jumped, seen));
    counter.current = jumped;
    return true;
}

}  // namespace vyn::store
