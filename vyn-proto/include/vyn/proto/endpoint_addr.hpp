#pragma once
// The address record of a node's QUIC endpoint: its id and the transport
// addresses it can be reached on, IP socket addresses and relay URLs. Its JSON
// text is the one form every holder keeps and sends (dial requests, presence,
// net status, roster rows, peer-addrs.json, discovery), and it is always
// written canonical, so two records of one address compare equal as text:
//
//   {"id":"<64 lower-case hex>","addrs":[{"Ip":"192.0.2.7:4433"},{"Ip":"[2001:db8::1]:4433"},
//    {"Relay":"https://relay.example/"}]}
//
// Records arrive from other nodes: the readers bound the text, refuse what is
// malformed and skip keys and entry kinds they do not know.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/proto/identity.hpp"
#include "vyn/sys/socket_addr.hpp"

namespace vyn::proto {

struct EndpointAddr {
    NodePublicKey id;
    std::vector<sys::SocketAddr> addrs;  // direct addresses
    std::vector<std::string> relays{};   // relay URLs

    // The same fields in the same order; endpoint_addr_equal compares as sets.
    bool operator==(const EndpointAddr&) const = default;
};

// IP addresses (IPv4 before IPv6, then by address bytes and port), then relay
// URLs in byte order, each once.
EndpointAddr endpoint_addr_canonical(EndpointAddr addr);
// Whether the two name the same id and the same sets of addresses.
bool endpoint_addr_equal(const EndpointAddr& a, const EndpointAddr& b);

// The record as its text keeps it: canonical, without relay URLs that cannot
// be written, and cut at the first entry that would take the text past
// limits::endpoint_addr_bytes (so every relay goes before any IP address).
// Records heard in other forms (mDNS) are held to the same bound with it.
EndpointAddr endpoint_addr_bounded(EndpointAddr addr);
// The compact JSON text of endpoint_addr_bounded(addr), never past the bound.
std::string endpoint_addr_text(const EndpointAddr& addr);

struct EndpointAddrError {
    enum class Kind {
        TooLong,  // the text (or the document's strings) past limits::endpoint_addr_bytes
        Syntax,   // not one JSON document, a repeated key, or nested too deep
        NotObject,
        BadId,     // "id" missing, not 64 lower-case hex, or not an Ed25519 key
        BadAddrs,  // "addrs" is not an array
        BadEntry,  // an entry that is no object, or an "Ip" or "Relay" value that does not read
    } kind = Kind::Syntax;
    std::string detail;

    // "endpoint address longer than 4096 bytes", "endpoint address: bad id (missing)", ...
    std::string text() const;
};

// A record from its text. "addrs" may be absent (a bare id). An entry is an
// object naming one kind: {"Ip":"<addr>"} or {"Relay":"<url>"}; other kinds
// are skipped, as are other keys. A relay URL is printable ASCII without
// blanks, quotes or backslashes.
std::expected<EndpointAddr, EndpointAddrError> endpoint_addr_parse(std::string_view text);
// The same rules over a document already parsed (a field of a frame).
std::expected<EndpointAddr, EndpointAddrError> endpoint_addr_from_json(const nlohmann::ordered_json& doc);
nlohmann::ordered_json endpoint_addr_to_json(const EndpointAddr& addr);

// What a relay URL may hold: printable ASCII without blanks, quotes or
// backslashes (it is written into the text unescaped), at least one byte.
bool relay_url_valid(std::string_view url);

// "IPv4+IPv6", "IPv4-only", "IPv6-only" or "none", from the IP addresses
// alone; relay addresses do not count.
std::string_view addr_family_label(const EndpointAddr& addr);

}  // namespace vyn::proto
