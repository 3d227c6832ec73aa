#pragma once
// The pairing requests. "pair-join" runs a join in one step, with the code
// and, when given, the responder's address. "pair-meet" is the first half of
// a join in two steps, and "pair-code-submit" its second, against the meet's
// address; a wrong code keeps the meet so the user can type it again.
//
// "pair-meet": The broker has the
// network host find a member of the subnet, then keeps the meet for five
// minutes under an id drawn from the session counter (so it never equals a
// session's), while the user reads the member's id and types the code.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "vyn/broker/broker_hosts.hpp"

namespace vyn::broker {

class BrokerServer;
struct BrokerState;

inline constexpr std::chrono::seconds pair_meet_lifetime{300};

struct PendingMeet {
    std::string subnet;
    PairMeetHandle meet;
    std::chrono::steady_clock::time_point expiry;
};

// True while the expiry lies after now.
bool pair_meet_is_live(std::chrono::steady_clock::time_point expiry, std::chrono::steady_clock::time_point now);

// The meets a "pair-meet" opened, by id. The lock is held for one lookup,
// insertion or removal, never across a ceremony.
class PairMeetTable {
  public:
    // Drops every meet that is no longer live, then keeps this one until now + 300 s.
    void insert(std::uint64_t id, std::string subnet, PairMeetHandle meet, std::chrono::steady_clock::time_point now);
    // A copy of the live meet under `id`; an expired one is removed.
    std::optional<PendingMeet> live(std::uint64_t id, std::chrono::steady_clock::time_point now);
    void remove(std::uint64_t id);
    std::size_t size() const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, PendingMeet> meets_;
};

// Registers "pair-meet", "pair-join" and "pair-code-submit".
void pair_meet_register_handlers(BrokerServer& server, BrokerState& broker);

}  // namespace vyn::broker
