#pragma once
// What the one-request, one-reply families of the peer line share: the
// claimed node id that a record may carry and nobody reads, the flag a reply
// may carry and nobody reads, the short form of a node id in the requester's
// lines, and the ids the requesters mint.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vyn::net::wire {

// A sender's claim about its own node id. The receiver takes the sending node
// from the connection, so the claim is only checked for its type (a string or
// null) and then forgotten: the record holds nothing of it, every two claims
// compare equal and none is ever written.
struct ClaimedNodeId {
    bool empty() const { return true; }
    bool operator==(const ClaimedNodeId&) const = default;
};

// A boolean a reader accepts and ignores; never written.
struct IgnoredFlag {
    bool empty() const { return true; }
    bool operator==(const IgnoredFlag&) const = default;
};

// The first 8 characters of a node id followed by "…", as the requesters'
// lines name the node they asked.
std::string node_placeholder(std::string_view node_id);

// `prefix` followed by the Unix time in milliseconds, in decimal; 0 for a
// time before 1970.
std::string time_ms_id(std::string_view prefix, std::chrono::system_clock::time_point now);

// "k-" followed by the 12 hex digits of the first six bytes of a public key.
std::string knock_id_from_public_key(std::span<const std::uint8_t> public_key);
// A knock id from a freshly generated Ed25519 key pair.
std::string knock_id_mint();
// "p-" followed by 12 hex digits of six random bytes.
std::string presence_id_mint();

}  // namespace vyn::net::wire
