#pragma once
// The member's pairing rate limit, per subnet name (compared exactly): one
// admitted ceremony at a time, and after each failure a wait that doubles up to
// an hour. A success clears the subnet's record. Times are whole seconds of the
// ceremony clock, passed in. No lock of its own: the network host keeps one
// limiter behind the mutex that serialises member ceremonies.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vyn::net {

// How long an admitted ceremony may stay unreported before the next admission
// counts it as failed (a cancelled or dropped ceremony never reports).
inline constexpr std::uint64_t RATE_LIMIT_STALE_SECS = 60;
inline constexpr std::uint64_t RATE_LIMIT_MAX_BACKOFF_SECS = 3'600;

struct RateLimitEntry {
    std::optional<std::uint64_t> active_since;  // set while an admitted ceremony has not reported
    std::uint64_t next_allowed = 0;
    std::uint32_t failures = 0;  // consecutive, saturating
    bool operator==(const RateLimitEntry&) const = default;
};

// A refused admission; the member sends it as Abort reason 1 or 2.
struct RateLimitRefusal {
    enum class Kind { Busy, RateLimited } kind = Kind::Busy;
    std::uint64_t retry_secs = 0;  // RateLimited only
    // "a pairing ceremony is already active for this subnet", "pairing rate-limited — retry in 30s"
    std::string text() const;
    bool operator==(const RateLimitRefusal&) const = default;

    static RateLimitRefusal busy() { return {Kind::Busy, 0}; }
    static RateLimitRefusal rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }
};

struct PairingRateLimit {
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    // Made at a subnet's first admission and kept; only subnets the member
    // holds reach admission, so this stays as small as its subnet list.
    std::unordered_map<std::string, RateLimitEntry, NameHash, std::equal_to<>> entries;
};

// Admitted (marked active since now), or refused. An entry active for 60 s or
// more is stale: it counts as one failure at now before the answer is made.
std::expected<void, RateLimitRefusal> rate_limit_admit(PairingRateLimit& limit, std::string_view subnet,
                                                       std::uint64_t now);
// An admitted ceremony succeeded: the entry is idle again with no failures.
void rate_limit_success(PairingRateLimit& limit, std::string_view subnet);
// An admitted ceremony failed; `now` is the time of its admission.
void rate_limit_failure(PairingRateLimit& limit, std::string_view subnet, std::uint64_t now);
// 0 for no failures, then 2^(n−1) seconds up to 3,600.
std::uint64_t rate_limit_backoff(std::uint32_t failures);

}  // namespace vyn::net
