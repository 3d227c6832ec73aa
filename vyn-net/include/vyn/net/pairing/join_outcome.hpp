#pragma once
// What a joining user is shown when no member answered: the reading of the
// ceremony clock and the detail of a failed search, plain or verbose. The
// join's error itself is wire::PairJoinError, which the broker answers as its
// "pair-joined" reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/sys/socket_addr.hpp"

namespace vyn::net {

// A reading of the ceremony clock in Unix seconds, handed to `done` on any
// thread. Code on a runtime thread reads through this, never the blocking clock.
using ClockReading = std::function<void(std::move_only_function<void(std::uint64_t)>)>;
// The process's ceremony clock, read on the clock's own worker thread.
ClockReading ceremony_clock_reading_async();

struct CeremonyClockReading {
    std::uint64_t step = 0;
    std::int64_t offset_secs = 0;
    bool ntp_corrected = false;
    bool operator==(const CeremonyClockReading&) const = default;
};

// The NTP state, then the step of the clock now (blocking while a query runs).
CeremonyClockReading ceremony_clock_reading();
// The same, off the runtime: `done` runs on the clock's worker thread.
using ClockStateReading = std::function<void(std::move_only_function<void(CeremonyClockReading)>)>;
ClockStateReading ceremony_clock_reading_state_async();

// "TOTP step {step}, offset {±n}s, NTP-corrected" (or "UNCORRECTED (raw system
// clock — no NTP server answered)").
std::string clock_reading_text(const CeremonyClockReading& reading);

// The detail of a meet that found no member: the last error alone, or with
// `verbose` five lines (attempts, bound families, clock, discovery, last error).
std::string no_member_detail(std::uint32_t attempts, std::uint64_t elapsed_secs, std::uint64_t deadline_secs,
                             std::string_view families, const CeremonyClockReading& clock,
                             std::string_view last_error, bool verbose);

// What a search that found no member adds when the lookup table's bootstrap
// nodes have all left this machine unanswered that long (none: nothing): a
// table node that holds an address off for sending too much looks to a
// joiner like a subnet with no member up.
std::string lookup_silence_note(std::optional<std::chrono::seconds> silence);

// A failed connection to a member the rendezvous found, with what its address
// tells: when every address it gave is a private one and it names no relay,
// it sits behind a NAT on a network of its own, where only a relay reaches it.
std::string member_unreach_text(std::string_view error, const std::vector<sys::SocketAddr>& addrs,
                                std::size_t relays);

}  // namespace vyn::net
