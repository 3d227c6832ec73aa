// A periodic schedule kept across restarts: "deadline-<key>.json" in the home
// directory holds the anchor time and the interval, and the schedule's due
// times are the anchor plus whole intervals. A worker that resumes its stored
// anchor keeps its phase instead of ticking at once after every restart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

enum class AnchorMode : std::uint8_t {
    Fresh,   // the anchor is now
    Resume,  // a stored anchor is kept; now when none reads
};

inline constexpr std::uint64_t default_anchor_interval_ms = 5'000;

struct DeadlineAnchor {
    std::uint64_t anchor_ms = 0;
    std::uint64_t interval_ms = default_anchor_interval_ms;  // never 0
    bool operator==(const DeadlineAnchor&) const = default;
};

// The file key of an id: the id itself when it is one safe path segment (the
// endpoint-id rule, or a UUID), else the lower-case SHA-256 hex of its bytes,
// so that no id names a path of its own choosing.
std::string deadline_anchor_key(std::string_view id);
Path deadline_anchor_path(const Path& home, std::string_view id);

// Decides the anchor (an interval of 0 takes the default) and writes it back;
// an error when it cannot be written.
IoResult<DeadlineAnchor> deadline_anchor_open_in(const Path& home, std::string_view id,
                                                 std::uint64_t interval_ms, AnchorMode mode,
                                                 std::uint64_t now_ms);
IoResult<DeadlineAnchor> deadline_anchor_open(std::string_view id, std::uint64_t interval_ms, AnchorMode mode,
                                              std::uint64_t now_ms);

// The first grid time at or after t (the anchor itself for any earlier t).
std::uint64_t deadline_first_at_or_after(const DeadlineAnchor& anchor, std::uint64_t t);
// The first grid time strictly after the later of a and b. Saturates.
std::uint64_t deadline_next_after(const DeadlineAnchor& anchor, std::uint64_t a, std::uint64_t b);

}  // namespace vyn::store
