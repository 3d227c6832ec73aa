// Whole-file replacement: a reader sees the old content or the new one, never a
// torn file. Every record file the system keeps as one document is written here.
// The temporary sibling is created 0600 and exclusively, so the new target is 0600.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// Plain flavour: the data may still sit in the file cache when this returns.
IoResult<void> write_atomic(const Path& target, std::string_view content);
// Durable flavour: the temporary file is flushed before the rename and the parent
// directory after it, so the new content survives a power cut once this succeeds.
IoResult<void> write_atomic_durable(const Path& target, std::string_view content);
IoResult<void> atomic_write(const Path& target, std::string_view content, bool durable);
// Plain flavour that also spares the disk: the old file is swapped out rather than
// renamed over, which some file systems (ext4) answer with an immediate writeback
// of the new one. A power cut soon after may then leave the file empty, so this is
// only for records that are there to be shown, never for one that anything needs.
IoResult<void> write_atomic_lazy(const Path& target, std::string_view content);

// Publishes a new file durably only when the target does not exist yet: fails with
// file_exists (and leaves the existing target alone) when it does.
IoResult<void> write_new_durable(const Path& target, std::string_view content);

// "<name>.tmp.<pid>-<n>-<nonce as 16 hex digits>" beside the target; <name> is "epoch"
// when the target has no last component or it is not valid UTF-8. The pid alone does
// not make a name unique: two pid namespaces (a container sharing the home with its
// host) hand out the same pids.
Path atomic_temp_path(const Path& target, std::uint32_t pid, std::uint64_t n, std::uint64_t nonce);

// The source of temporary names for one write, asked again when a name is taken.
using TempNames = std::function<Path()>;
// This process's pid, a per-process counter and 64 random bits from libsodium.
TempNames random_temp_names(const Path& target);
// atomic_write with the temporary names taken from `next_name` (tests give it
// names that another writer already holds).
IoResult<void> atomic_write_via(const Path& target, std::string_view content, bool durable,
                                const TempNames& next_name);

IoResult<void> rename_with_retry(const Path& from, const Path& to);
// Runs `op` up to `max_attempts` times while it fails with a transient rename error,
// sleeping retry_backoff(i) after the i-th failure.
IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op);
// EACCES, EPERM and EBUSY: the errors a rename may give while another process briefly
// holds the file.
bool is_transient_rename_error(const IoError& e);
// min(2 × attempt, 50) milliseconds.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt);

}  // namespace vyn::store
