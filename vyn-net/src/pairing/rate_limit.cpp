/*
 * Allows one pairing attempt at a time per subnet and makes the next one wait after failures, for
 * a time that doubles up to a cap. rate_limit_admit marks the subnet as active, and the caller
 * must report the outcome through rate_limit_success or rate_limit_failure to clear the mark. An
 * attempt that is never reported counts as a failure once a later admit finds it stale.
 */
#include "vyn/net/pairing/rate_limit.hpp"

#include <fmt/format.h>

#include <limits>

namespace vyn::net {

namespace {

void rate_limit_record_failure(RateLimitEntry& entry, std::uint64_t now) {
    entry.active_since.reset();
    // The counter stops at its maximum, since wrapping to zero would cancel the wait.
    if (entry.failures != std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
    const std::uint64_t wait = rate_limit_backoff(entry.failures);
    // Tests for overflow before adding; a sum too large becomes the latest possible time.
    entry.next_allowed = now > std::numeric_limits<std::uint64_t>::max() - wait
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now + wait;
}

}  // namespace

std::string RateLimitRefusal::text() const {
    if (kind == Kind::Busy) return "a pairing ceremony is already active for this subnet";
    return fmt::format("pairing rate-limited — retry in {}s", retry_secs);
}

std::expected<void, RateLimitRefusal> rate_limit_admit(PairingRateLimit& limit, std::string_view subnet,
                                                       std::uint64_t now) {
    auto it = limit.entries.find(subnet);
    if (it == limit.entries.end()) it = limit.entries.emplace(std::string(subnet), RateLimitEntry{}).first;
    RateLimitEntry& entry = it->second;
    if (entry.active_since) {
        // A clock that went back behind the mark reads as no time passed.
        const std::uint64_t elapsed = now > *entry.active_since ? now - *entry.active_since : 0;
        if (elapsed < RATE_LIMIT_STALE_SECS) return std::unexpected(RateLimitRefusal::busy());
        // The wait runs from now and not from the old mark, so the check below applies it to this
        // very call.
        rate_limit_record_failure(entry, now);
    }
    if (now < entry.next_allowed)
        return std::unexpected(RateLimitRefusal::rate_limited(entry.next_allowed - now));
    entry.active_since = now;
    return {};
}

void rate_limit_success(PairingRateLimit& limit, std::string_view subnet) {
    if (auto it = limit.entries.find(subnet); it != limit.entries.end()) it->second = RateLimitEntry{};
}

void rate_limit_failure(PairingRateLimit& limit, std::string_view subnet, std::uint64_t now) {
    if (auto it = limit.entries.find(subnet); it != limit.entries.end())
        rate_limit_record_failure(it->second, now);
}

std::uint64_t rate_limit_backoff(std::uint32_t failures) {
    if (failures == 0) return 0;
    // One failure gives 1 second, two give 2, three give 4, four give 8, until the cap takes over.
    const std::uint32_t exponent = failures - 1;
    if (exponent >= 63) return RATE_LIMIT_MAX_BACKOFF_SECS;
    const std::uint64_t secs = std::uint64_t{1} << exponent;
    return secs < RATE_LIMIT_MAX_BACKOFF_SECS ? secs : RATE_LIMIT_MAX_BACKOFF_SECS;
}

}  // namespace vyn::net
