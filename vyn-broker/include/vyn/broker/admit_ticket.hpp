#pragma once
// One-time admit tickets: what an admitted bring-up hands the person, to be
// given back as the code of the subscription that attaches to the engine room.
// A ticket is "admit:" and the lower-case hex of 32 fresh random bytes; the
// broker honours it for 30 seconds, for the session it was minted for only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::broker {

inline constexpr std::string_view admit_ticket_prefix = "admit:";
inline constexpr std::size_t admit_ticket_random_bytes = 32;
inline constexpr std::size_t admit_ticket_length = 70;  // prefix + 64 hex digits
inline constexpr std::chrono::seconds admit_ticket_lifetime{30};

// Fills with bytes from the cryptographic random source.
using RandomFill = void (*)(std::span<std::byte>);
void random_fill(std::span<std::byte> out);

std::string admit_ticket_from_bytes(std::span<const std::byte, admit_ticket_random_bytes> bytes);
std::string admit_ticket_mint(RandomFill fill = random_fill);

// Equality that takes the same time wherever the texts differ: a presented
// code is compared with live tickets, and timing must not reveal how much of
// a ticket was guessed. Only the length, which is public, decides early.
bool admit_ticket_equal(std::string_view presented, std::string_view ticket);

// The code kind the bring-up gate accepted: a member code or an admin code of
// the engine room's home subnet.
enum class CodeKind { Member, Admin };

// What an admitted bring-up granted: its launch and the kind of code it took.
struct AdmitGrant {
    std::string launch_id;
    CodeKind kind = CodeKind::Member;
    bool operator==(const AdmitGrant&) const = default;
};

// The broker's live tickets. Safe to use from every connection's thread.
class AdmitTickets {
  public:
    using Clock = std::chrono::steady_clock;

    explicit AdmitTickets(RandomFill fill = random_fill) : fill_(fill) {}

    // A fresh ticket for the session, honoured until `now` + 30 s.
    std::string mint(std::uint64_t session_id, Clock::time_point now, AdmitGrant grant = {});
    // Whether `code` is a live ticket minted for this session.
    bool valid(std::uint64_t session_id, std::string_view code, Clock::time_point now) const;
    // As `valid`, and a valid ticket is spent: it admits once. Its grant.
    std::optional<AdmitGrant> redeem(std::uint64_t session_id, std::string_view code, Clock::time_point now);
    // Whether some ticket for the session is still live (minted, not spent, not expired).
    bool live_for(std::uint64_t session_id, Clock::time_point now) const;

  private:
    struct Entry {
        std::uint64_t session_id;
        std::string ticket;
        Clock::time_point expires;
        AdmitGrant grant;
    };
    std::vector<Entry>::const_iterator find_locked(std::uint64_t session_id, std::string_view code,
                                                   Clock::time_point now) const;

    RandomFill fill_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace vyn::broker
