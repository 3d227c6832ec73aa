#pragma once
// What the daemon and its brain agree on: the generation a brain runs as, why
// it was started, the command line that carries both, the readiness file the
// brain writes and the supervisor reads, and the respawn back-off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/limits.hpp"

namespace vyn::brain {

// Why a generation was started; the numbers are the values the records carry.
enum class StartReason : std::uint8_t { Cold = 0, Crash = 1, Update = 2 };

// "cold", "crash", "update".
std::string_view start_reason_name(StartReason reason);
// "update" and "crash" read as themselves; any other text is a cold start.
StartReason start_reason_parse(std::string_view text);

// The six arguments after the executable: "daemon", "brain", "--generation",
// N, "--start-reason", R.
std::vector<std::string> brain_args(std::uint64_t generation, StartReason reason);

// The readiness file is a few dozen bytes; anything much larger is not ours.
inline constexpr std::size_t brain_ready_max_bytes = proto::limits::brain_ready_bytes;

// {"pid":P,"generation":G[,"exe_hash":H]} in that key order.
std::string brain_ready_record(std::uint32_t pid, std::uint64_t generation,
                               const std::optional<std::string>& exe_hash);

// The readers fold every failure (no file, unreadable or oversized text, not a
// JSON object, the key missing or of another type) into none.
std::optional<std::uint64_t> brain_ready_read_generation(const std::filesystem::path& ready);
std::optional<std::string> brain_ready_read_exe_hash(const std::filesystem::path& ready);

struct BackoffPolicy {
    std::chrono::milliseconds initial{2000};
    std::chrono::milliseconds cap{60000};
    // A launch that ran at least this long resets the back-off.
    std::chrono::milliseconds stable_run{30000};
};

// The next respawn wait: the initial one after a stable run, else the current
// one doubled (saturating) and capped.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::milliseconds run_time,
                                       const BackoffPolicy& policy);

// Sleeps in slices of at most `slice`, returning early once `stop` is set.
void sleep_unless_stopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop,
                          std::chrono::milliseconds slice = std::chrono::milliseconds(200));

}  // namespace vyn::brain
