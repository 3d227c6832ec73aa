/*
 * Mints random codes tied to a session id, then checks or spends them. Minting stores the code
 * with its expiry and grant; `valid` and `live_for` only look, while `redeem` removes the entry it
 * matches, so a code is spent once. The entries share one vector under one mutex, and callers pass
 * in the time.
 */
#include "vyn/broker/admit_ticket.hpp"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

#include "vyn/proto/hex.hpp"

namespace vyn::broker {

void random_fill(std::span<std::byte> out) {
    // sodium_init is idempotent and thread-safe; it picks the system's source.
    static const bool ready = sodium_init() >= 0;
    // The result is kept for the life of the process: after a failed start each later call throws
    // too, leaving `out` unfilled.
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
    randombytes_buf(out.data(), out.size());
}

std::string admit_ticket_from_bytes(std::span<const std::byte, admit_ticket_random_bytes> bytes) {
    std::string out(admit_ticket_prefix);
    out.reserve(admit_ticket_length);
    out += proto::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return out;
}

std::string admit_ticket_mint(RandomFill fill) {
    std::array<std::byte, admit_ticket_random_bytes> bytes{};
    fill(bytes);
    auto ticket = admit_ticket_from_bytes(bytes);
    // A plain memset on a buffer about to die could be optimised away; sodium_memzero is not.
    sodium_memzero(bytes.data(), bytes.size());
    return ticket;
}

bool admit_ticket_equal(std::string_view presented, std::string_view ticket) {
    // sodium_memcmp reads the same count from both sides, so unequal lengths must be turned away
    // first. Its time does not depend on where the bytes differ.
    if (presented.size() != ticket.size()) return false;
    return sodium_memcmp(presented.data(), ticket.data(), ticket.size()) == 0;
}

std::string AdmitTickets::mint(std::uint64_t session_id, Clock::time_point now, AdmitGrant grant) {
    auto ticket = admit_ticket_mint(fill_);
    std::lock_guard lock(mutex_);
    // Only minting purges. An entry expiring at 100 is live at 99 and gone at 100, matching the
    // `now < e.expires` tests below.
    std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; });
    entries_.push_back({session_id, ticket, now + admit_ticket_lifetime, std::move(grant)});
    return ticket;
}

// Call with `mutex_` held, and keep it held while the iterator is in use.
std::vector<AdmitTickets::Entry>::const_iterator AdmitTickets::find_locked(std::uint64_t session_id,
                                                                           std::string_view code,
                                                                           Clock::time_point now) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.session_id == session_id && now < e.expires && admit_ticket_equal(code, e.ticket);
    });
}

bool AdmitTickets::valid(std::uint64_t session_id, std::string_view code, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return find_locked(session_id, code, now) != entries_.end();
}

std::optional<AdmitGrant> AdmitTickets::redeem(std::uint64_t session_id, std::string_view code,
                                               Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = find_locked(session_id, code, now);
    if (it == entries_.end()) return std::nullopt;
    // Copied out before the erase invalidates `it`; one lock spans search and erase, so two racing
    // callers cannot both win.
    AdmitGrant grant = it->grant;
    entries_.erase(it);
    return grant;
}

bool AdmitTickets::live_for(std::uint64_t session_id, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.session_id == session_id && now < e.expires; });
}

}  // namespace vyn::broker
