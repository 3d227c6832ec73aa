// The node's epoch: a persistent counter that only goes up, stamped on the
// leases and advertisements the node issues about itself. A value is on disk
// (written durably) before it is handed out. Takers in several processes, and
// several counters in one process, are serialised by the lock file "epoch.lock"
// beside the counter, and each take starts from the larger of file and memory,
// so no value is ever handed out twice and the file never goes back.
#pragma once

#include <cstdint>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

struct EpochCounter {
    Path path;
    std::uint64_t current = 0;  // the last value read or written
};

// Reads the counter file: unreadable gives 0 silently; unparsable gives 0 and one
// "EPOCH_DEGRADE:" line on standard error. Writes nothing.
EpochCounter epoch_open_at(const Path& path);
IoResult<EpochCounter> epoch_open();
std::uint64_t epoch_current(const EpochCounter& counter);
// The next value, written durably before it is returned. Fails with value_too_large
// once the counter stands at 2^64 - 1.
IoResult<std::uint64_t> epoch_next(EpochCounter& counter);
// Takes `count` values at once: the file is advanced past all of them (durably)
// before the first is returned, so the caller may hand them out from memory,
// and a crash leaves the rest unused (a gap). The same lock and fresh start as
// epoch_next, so a value another taker drew meanwhile is never in the block.
IoResult<std::uint64_t> epoch_reserve(EpochCounter& counter, std::uint64_t count);
// Jumps past a lease of our own seen elsewhere (to seen + 1, saturating) unless the
// counter is already above it; writes an "EPOCH_FAST_FORWARD:" line when it jumps.
IoResult<bool> epoch_fast_forward(EpochCounter& counter, std::uint64_t seen);
// Writes a value as is (creating the directory); epoch_next is how values are taken.
IoResult<void> epoch_persist(const EpochCounter& counter, std::uint64_t value);
// Writes the degrade line for unparsable content and returns 0.
std::uint64_t epoch_degraded_zero(std::string_view content, const Path& path);

}  // namespace vyn::store
