#pragma once
// The signed address record a node (or a meet endpoint) publishes on the
// wide-area lookup table: a Mainline DHT mutable item stored under the
// endpoint's own Ed25519 key, so only the holder of that key can write it and
// every reader can check it. The item's value is one bencoded byte string
// holding
//
//   {"at":<unix seconds>,"addr":<the endpoint address text>}
//
// and its sequence number is "at". The item is signed over the table's
// canonical bytes ("4:salt<n>:<salt>3:seqi<seq>e1:v<value>"). A reader
// takes a record only when the item is under the key it asked for, the
// signature holds, the address names that same key, and the record is
// neither older than limits::addr_record_max_age nor from the future. Plain
// values, no table library: the table's engine is in dht.cpp alone.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net::discovery {

// The salt every vyn record is stored under, so one key's records of other
// programs never collide with ours.
inline constexpr std::string_view addr_record_salt = "vyn-core/addr/1";

// A mutable item as the table hands it over (or as it is put).
struct AddrRecordItem {
    proto::Key32 key{};           // the public key it is stored under
    std::int64_t seq = 0;         // its sequence number
    std::string value;            // the bencoded value
    std::array<std::uint8_t, 64> sig{};
    std::string salt{addr_record_salt};
};

struct AddrRecordError {
    enum class Kind {
        TooLarge,      // the value past limits::addr_record_bytes
        OtherSalt,     // not stored under our salt
        Foreign,       // under another key, or its address names another id
        BadSignature,  // the signature does not hold for its key
        Malformed,     // the value is no record
        Stale,         // older than limits::addr_record_max_age
        Future,        // more than limits::addr_record_future_slack ahead of this clock
    } kind = Kind::Malformed;
    std::string detail;
    // "address record: stale (1900 s old)", ...
    std::string text() const;
};

// The bytes the signature covers.
std::string addr_record_signed_bytes(std::string_view salt, std::int64_t seq, std::string_view value);
// The item that publishes `addr` as of `at` (unix seconds), signed with `key`.
// The address is the bounded one; a record whose value would pass the table's
// bound keeps fewer addresses (direct ones go first; a relay reaches it from anywhere).
// What a record for the wide-area table may hold: the addresses a stranger
// can reach, and the relays. A private (RFC 1918), loopback, link-local,
// unique-local or unspecified address tells whoever reads the record about
// the machine's own network and reaches it only from there, where the local
// network's discovery finds it anyway.
proto::EndpointAddr addr_record_public(proto::EndpointAddr addr);
// Whether the address can be reached from outside the machine's own network.
bool addr_is_public(const sys::SocketAddr& addr);

AddrRecordItem addr_record_sign(const proto::NodeSigningKey& key, const proto::EndpointAddr& addr, std::int64_t at);
// The record of a key several endpoints hold at once (every member's meet
// endpoint of one subnet and step): `own`'s addresses and, as far as the
// table's bound leaves room, those of `stored`, the record the table holds
// now, so that a put adds this holder rather than hiding the others (a joiner
// that found only a member that had since stopped waited for a later step).
// When even `own` alone does not fit, it is cut as addr_record_sign cuts it.
AddrRecordItem addr_record_sign_shared(const proto::NodeSigningKey& key, const proto::EndpointAddr& own,
                                       const proto::EndpointAddr& stored, std::int64_t at);
// Whether `stored` already holds every address and relay of `own`.
bool addr_record_holds(const proto::EndpointAddr& stored, const proto::EndpointAddr& own);
// The record's address when the item may be used for `wanted` at `now`.
std::expected<proto::EndpointAddr, AddrRecordError> addr_record_read(const AddrRecordItem& item,
                                                                     const proto::NodePublicKey& wanted,
                                                                     std::int64_t now);

}  // namespace vyn::net::discovery
