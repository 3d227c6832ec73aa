#pragma once
// The DNS messages of local-network discovery. A node's name is its id as a
// base32 label, "<52 base32 characters>.vyn-core.local" (DNS labels hold 63
// bytes, so the 64 hex characters would not fit); its record is a TXT record
// of one "ip=<socket address>" or "relay=<url>" string per address. Records
// are shared (no cache-flush bit): several endpoints may hold one id.
//
// The reader takes any datagram from the link: it keeps only questions and
// answers for names of this form and bounds every name it follows.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/sys/socket_addr.hpp"

namespace vyn::net::discovery {

inline constexpr std::uint16_t mdns_port = 5353;
// 224.0.0.251:5353.
sys::SocketAddr mdns_group_v4();
// What one datagram we send may hold, so it fits a link's MTU unfragmented.
inline constexpr std::size_t mdns_send_bytes = 1'400;

// "<label>.vyn-core.local" for an id, the label in lower case.
std::string mdns_name(const proto::NodePublicKey& id);

struct MdnsRecord {
    proto::EndpointAddr addr;
    std::uint32_t ttl = 0;  // seconds; 0 takes the record back
};

struct MdnsMessage {
    bool response = false;
    std::vector<proto::NodePublicKey> questions;  // our names asked for (TXT or any type)
    std::vector<MdnsRecord> answers;              // our records in the answer section
};

// A query for one id's record.
std::vector<std::uint8_t> mdns_query(const proto::NodePublicKey& id);
// Responses carrying the records, each datagram within mdns_send_bytes; a
// record too large for one datagram keeps the addresses that fit, in the
// record's canonical order.
std::vector<std::vector<std::uint8_t>> mdns_response(const std::vector<MdnsRecord>& records);

// Reads one datagram. A datagram that does not hold the DNS message its
// header announces is refused; questions and records for other names, and
// our records whose text does not read, are skipped.
std::expected<MdnsMessage, std::string> mdns_decode(std::span<const std::uint8_t> datagram);

}  // namespace vyn::net::discovery
