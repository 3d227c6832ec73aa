/*
 * Turns roster rows into the bytes exchanged between peers and back, and applies what a roster
 * says to local state. Decoding is all or nothing: one bad field, or bytes left over, refuses the
 * payload. The lease functions keep this node's epoch counter in step with the lease the roster
 * holds for it, and peer_addrs_learn copies usable addresses from roster rows into the address
 * store.
 */
#include "vyn/net/seedproof/roster_exchange.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vyn/net/seedproof/payload.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_addr.hpp"

namespace vyn::net {

namespace {

// Dumping throws when a string in the JSON is not valid UTF-8. The address is then sent as empty
// text, which the reading side takes as no address, and the rest of the row still goes out.
std::string roster_address_text(const std::optional<store::RosterAddress>& address) {
    if (!address) return {};
    try {
        return address->dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return {};
    }
}

// A peer's address field: none when empty, the canonical record when it
// reads as one; anything else refuses the payload.
std::optional<std::optional<store::RosterAddress>> read_roster_address(std::span<const std::uint8_t> bytes) {
    // The outer optional says whether the field is acceptable, the inner one whether there is an
    // address. Empty bytes therefore give a filled outer optional around an empty inner one.
    if (bytes.empty()) return std::optional<store::RosterAddress>();
    auto record = proto::endpoint_addr_parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!record) return std::nullopt;
    return std::optional<store::RosterAddress>(proto::endpoint_addr_to_json(*record));
}

std::optional<store::RosterEntry> read_member(PayloadCursor& in) {
    store::RosterEntry m;
    auto pubkey = in.read_text();
    // Each read runs only if the one before succeeded. A failed read leaves the cursor in place,
    // so carrying on would read the same bytes as the next field. The order must match
    // roster_payload_encode.
    auto subnet = pubkey ? in.read_text() : std::nullopt;
    auto label = subnet ? in.read_text() : std::nullopt;
    auto machine = label ? in.read_text() : std::nullopt;
    auto address_bytes = machine ? in.read_bytes() : std::nullopt;
    if (!address_bytes) return std::nullopt;
    auto address = read_roster_address(*address_bytes);
    if (!address) return std::nullopt;
    auto last_seen = in.read_text();
    auto lease = last_seen ? in.read_u64() : std::nullopt;
    if (!lease) return std::nullopt;
    m.pubkey_hex = std::move(*pubkey);
    m.subnet = std::move(*subnet);
    m.label = std::move(*label);
    m.machine_id = std::move(*machine);
    m.address = std::move(*address);
    m.last_seen = std::move(*last_seen);
    m.lease_epoch = *lease;
    return m;
}

std::optional<store::Tombstone> read_tombstone(PayloadCursor& in) {
    auto pubkey = in.read_text();
    auto subnet = pubkey ? in.read_text() : std::nullopt;
    auto stamp = subnet ? in.read_text() : std::nullopt;
    if (!stamp) return std::nullopt;
    return store::Tombstone{std::move(*pubkey), std::move(*subnet), std::move(*stamp)};
}

}  // namespace

bool roster_address_same(const std::optional<store::RosterAddress>& a, const std::optional<store::RosterAddress>& b) {
    // Two missing addresses are the same; one missing and one present are not.
    if (!a || !b) return a.has_value() == b.has_value();
    auto pa = proto::endpoint_addr_from_json(*a);
    auto pb = proto::endpoint_addr_from_json(*b);
    // Parsed records are compared when both sides parse, so a difference in JSON spelling alone
    // does not count as a change. Otherwise the raw JSON decides, and there the order of keys
    // matters too.
    if (pa && pb) return proto::endpoint_addr_equal(*pa, *pb);
    return *a == *b;
}

proto::Bytes roster_payload_encode(const RosterRows& rows) {
    proto::Bytes out;
    payload_put_u32(out, static_cast<std::uint32_t>(rows.members.size()));
    for (const auto& m : rows.members) {
        payload_put_text(out, m.pubkey_hex);
        payload_put_text(out, m.subnet);
        payload_put_text(out, m.label);
        payload_put_text(out, m.machine_id);
        payload_put_text(out, roster_address_text(m.address));
        payload_put_text(out, m.last_seen);
        payload_put_u64(out, m.lease_epoch);
    }
    payload_put_u32(out, static_cast<std::uint32_t>(rows.tombstones.size()));
    for (const auto& t : rows.tombstones) {
        payload_put_text(out, t.pubkey_hex);
        payload_put_text(out, t.subnet);
        payload_put_text(out, t.stamp);
    }
    return out;
}

std::optional<RosterRows> roster_payload_decode(std::span<const std::uint8_t> body) {
    PayloadCursor in(body);
    RosterRows rows;
    // Counts are the peer's claim: rows are added as their bytes are read.
    auto members = in.read_u32();
    if (!members) return std::nullopt;
    for (std::uint32_t i = 0; i < *members; ++i) {
        auto m = read_member(in);
        if (!m) return std::nullopt;
        rows.members.push_back(std::move(*m));
    }
    auto tombstones = in.read_u32();
    if (!tombstones) return std::nullopt;
    for (std::uint32_t i = 0; i < *tombstones; ++i) {
        auto t = read_tombstone(in);
        if (!t) return std::nullopt;
        rows.tombstones.push_back(std::move(*t));
    }
    // Bytes after the last tombstone refuse the payload, even though all rows were read.
    if (!in.at_end()) return std::nullopt;
    return rows;
}

// Returns the epoch to advertise, after trying to move a counter that has fallen behind the lease
// the roster holds for this node. With the counter at 7, a fleet lease of 7 leaves it alone, while
// a lease of 9 asks for a fast forward.
std::uint64_t roster_self_lease_heal(const store::RosterStore& roster, std::string_view node_hex,
                                     store::EpochCounter& counter) {
    const std::uint64_t fleet = store::roster_max_lease_epoch(roster, node_hex);
    // A fleet lease equal to the counter is the row we wrote last: nothing was
    // lost, and jumping past it would move the counter at every exchange.
    if (fleet <= store::epoch_current(counter) && fleet != 0) return store::epoch_current(counter);
    // A failed jump is only reported; the caller still gets the counter's present value. A fleet
    // lease of 0 comes through here as well.
    if (auto moved = store::epoch_fast_forward(counter, fleet); !moved) {
        proto::emit_line(
            fmt::format("EPOCH_FAST_FORWARD_SKIP:{}: could not persist the jump past fleet lease {}: {} — "
                        "advertising at {} "
                        "until the next pass [REQ-ROSTER-SELF-LEASE-HEAL]",
                        node_hex, fleet, moved.error().text(), store::epoch_current(counter)));
    }
    return store::epoch_current(counter);
}

std::uint64_t roster_self_lease_renew(const store::RosterStore& roster, std::string_view node_hex,
                                      store::EpochCounter& counter) {
    const std::uint64_t fleet = store::roster_max_lease_epoch(roster, node_hex);
    const std::uint64_t healed = roster_self_lease_heal(roster, node_hex, counter);
    // A counter already above the fleet lease is new enough: with lease 5 and counter 7 the answer
    // is 7. With both at 7 healing changes nothing, so epoch_next is asked for a fresh value. If
    // that fails, the healed value is used again.
    if (healed > fleet) return healed;
    if (auto next = store::epoch_next(counter)) return *next;
    return healed;
}

// Returns true if at least one address was recorded.
bool peer_addrs_learn(store::PeerAddrStore& store, std::string_view node_hex,
                      std::span<const store::RosterEntry> members, const FailedAddrMap& failed,
                      FailedAddrClock::time_point now) {
    bool changed = false;
    for (const auto& row : members) {
        if (row.pubkey_hex == node_hex || !row.address) continue;
        const auto id = store::peer_addr_json_id(*row.address);
        // An address must carry the id of the peer whose row it came in; otherwise the store would
        // lead to another node under this key. An address without a readable id fails the same
        // test.
        if (id != row.pubkey_hex) {
            proto::emit_line(
                fmt::format("PEERADDR_INVARIANT_REJECT:{}: roster entry advertises an address whose id is {} "
                            "— not reconciled",
                            row.pubkey_hex, id.value_or("")));
            continue;
        }
        const auto stored = store::peer_addr_get(store, row.pubkey_hex);
        // With nothing stored, the roster's address is taken even if it failed lately. A suspect
        // stored address gives way unless the offered one is itself a recent failure. One that is
        // not suspect stays, even when the roster differs, unless its own id does not match the
        // peer.
        bool take = false;
        if (!stored)
            take = true;
        else if (store::peer_addr_is_suspect(store, row.pubkey_hex))
            take = !failed_addr_is_recent(failed, *row.address, now);
        else
            take = store::peer_addr_json_id(*stored) != row.pubkey_hex;
        if (take && store::peer_addr_record(store, row.pubkey_hex, *row.address)) changed = true;
    }
    return changed;
}

}  // namespace vyn::net
