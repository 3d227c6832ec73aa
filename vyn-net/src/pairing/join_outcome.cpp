/*
 * Takes readings of the ceremony clock, directly or through a callback, and words the messages of
 * a join that found or reached no member. A reading pairs the current TOTP step with the NTP
 * offset and whether a correction applies, and the verbose failure text prints it, since a clock
 * that is off makes the joiner derive other rendezvous ids than the member.
 */
#include "vyn/net/pairing/join_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <memory>

#include "vyn/net/discovery/addr_record.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/net/pairing/totp.hpp"

namespace vyn::net {

// Nothing is read until the returned callable is invoked; it then hands `done` on to the clock.
ClockReading ceremony_clock_reading_async() {
    return [](std::move_only_function<void(std::uint64_t)> done) { ceremony_clock().now_async(std::move(done)); };
}

CeremonyClockReading ceremony_clock_reading() {
    const auto state = ntp_clock_state();
    return CeremonyClockReading{totp_step(ceremony_clock_now()).step, state.offset_secs, state.corrected};
}

// The callback form of ceremony_clock_reading: the step is worked out inside the state's callback,
// so `done` gets both in a single reading.
ClockStateReading ceremony_clock_reading_state_async() {
    return [](std::move_only_function<void(CeremonyClockReading)> done) {
        // Already on the clock's worker: the second reading may block there.
        ceremony_clock().state_async([done = std::move(done)](NtpClockReading state) mutable {
            done(CeremonyClockReading{totp_step(ceremony_clock().now()).step, state.offset_secs, state.corrected});
        });
    };
}

// The offset always shows its sign: step 5 with offset -3 and a correction reads "TOTP step 5,
// offset -3s, NTP-corrected", and a zero offset prints as +0.
std::string clock_reading_text(const CeremonyClockReading& reading) {
    return fmt::format("TOTP step {}, offset {:+}s, {}", reading.step, reading.offset_secs,
                       reading.ntp_corrected ? "NTP-corrected"
                                             : "UNCORRECTED (raw system clock — no NTP server answered)");
}

// Begins with "; " and is empty without a silence, so it can be appended to another message as it
// is. A silence of zero seconds still produces the note.
std::string lookup_silence_note(std::optional<std::chrono::seconds> silence) {
    if (!silence) return {};
    return fmt::format("; the lookup table's bootstrap nodes have not answered this machine for {}s (down, out of "
                       "reach, or holding its address off: a table node stops answering an address that sent it "
                       "50 packets within 10 s, for five minutes)",
                       silence->count());
}

std::string no_member_detail(std::uint32_t attempts, std::uint64_t elapsed_secs, std::uint64_t deadline_secs,
                             std::string_view families, const CeremonyClockReading& clock,
                             std::string_view last_error, bool verbose) {
    // Without verbose the last error stands alone and the other arguments go unused.
    if (!verbose) return std::string(last_error);
    return fmt::format(
        "no member answered after {} rendezvous attempt(s) over {}s (deadline {}s).\n"
        "  bound families: {}\n"
        "  joiner clock: {}\n"
        "  discovery: ±1 TOTP window = 3 derived rendezvous ids per attempt (resolved through the relay, "
        "the signed DNS lookup and mDNS)\n"
        "  last error: {}",
        attempts, elapsed_secs, deadline_secs, families, clock_reading_text(clock), last_error);
}

// Adds the NAT explanation only when the member has no relay and every address it lists is
// private; otherwise the error comes back unchanged.
std::string member_unreach_text(std::string_view error, const std::vector<sys::SocketAddr>& addrs,
                                std::size_t relays) {
    // The empty list needs its own test: any_of is false for it, and the text would go on to call
    // an address private while listing none.
    if (relays > 0 || addrs.empty() ||
        std::any_of(addrs.begin(), addrs.end(), [](const sys::SocketAddr& a) { return discovery::addr_is_public(a); }))
        return std::string(error);
    std::string listed;
    for (const auto& a : addrs)
        listed += (listed.empty() ? "" : ", ") + a.text();
    // The verb follows the count: one address gives "address is private (A)", two give "addresses
    // are private (A, B)".
    return fmt::format("{}; the member's only address{} private ({}): it is behind a NAT on another network, "
                       "which only a relay reaches, and it advertises none (is `relay_urls` set on the member?)",
                       error, addrs.size() == 1 ? " is" : "es are", listed);
}

}  // namespace vyn::net
