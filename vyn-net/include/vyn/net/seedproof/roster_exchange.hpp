#pragma once
// The roster step of the seed-proof stream, right after the proofs: the two
// nodes send each other the roster rows and tombstones of the subnets they
// have just proven each other in, each side refreshing its own rows first,
// so every connection between members spreads membership, removals and
// reachable addresses. Here: the payload, the healing of this node's lease
// epoch and the learning of peer addresses from received rows (the peer pump
// uses the last two as well). The steps themselves run inside the exchange;
// the file work is the hooks' (SeedProofHooks).
//
// Payload: member count u32, then per member pubkey_hex, subnet, label,
// machine_id, address (the address record's JSON text, empty for none) and
// last_seen as texts and lease_epoch u64; then tombstone count u32 and per
// tombstone pubkey_hex, subnet and stamp as texts. Nothing after it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vyn/net/seedproof/failed_addrs.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::net {

struct RosterRows {
    std::vector<store::RosterEntry> members;
    std::vector<store::Tombstone> tombstones;
    bool operator==(const RosterRows&) const = default;
};

// An address that cannot be written (a text that is not UTF-8) goes as none.
proto::Bytes roster_payload_encode(const RosterRows& rows);
// Nothing for a short body, bytes left over, a text that is not UTF-8, or an
// address that is not an endpoint address record (within its bound); an
// empty address field is a row without address. Addresses are kept in their
// canonical form.
std::optional<RosterRows> roster_payload_decode(std::span<const std::uint8_t> body);

// The lease epoch this node advertises in its own rows: the counter moved
// past the highest lease any of our rows carries in the roster (copies that
// other nodes replicated back) when that lease is above it, so our refreshed
// rows win over them; a lease equal to the counter is our own last row and
// moves nothing. A failed persist writes "EPOCH_FAST_FORWARD_SKIP:" and
// advertises the old value. The caller holds the counter's mutex.
std::uint64_t roster_self_lease_heal(const store::RosterStore& roster, std::string_view node_hex,
                                     store::EpochCounter& counter);
// The lease for an own row whose content changed (an address, a label): the
// healed lease, or the next value when that is no newer than the rows peers
// already hold, so they take the change.
std::uint64_t roster_self_lease_renew(const store::RosterStore& roster, std::string_view node_hex,
                                      store::EpochCounter& counter);

// Whether two own-row addresses name the same endpoint, whatever the order
// their keys and lists were written in (the pump writes the broker's reading
// of it, an exchange the endpoint's own); none is the same only as none.
bool roster_address_same(const std::optional<store::RosterAddress>& a, const std::optional<store::RosterAddress>& b);

// Takes the addresses that received rows advertise for other nodes: a node
// with no address gets one; a suspect node's address is replaced unless that
// address failed recently; a sound remembered address is kept (unless it
// names another node). A row whose address names another node writes
// "PEERADDR_INVARIANT_REJECT:" and is skipped. Our own rows are skipped. True
// when the store changed. The caller holds the failed-address mutex.
bool peer_addrs_learn(store::PeerAddrStore& store, std::string_view node_hex,
                      std::span<const store::RosterEntry> members, const FailedAddrMap& failed,
                      FailedAddrClock::time_point now);

}  // namespace vyn::net
