#pragma once
// Discovery on the local network over mDNS (IPv4, 224.0.0.251:5353). One
// responder serves the whole process on its own "vyn-mdns" thread: it answers
// queries for every id an endpoint of the process has published, announces a
// record when it is published or changes (and again a second later), says
// goodbye when it is withdrawn, and keeps what other nodes announce for at
// most limits::mdns_record_ttl. It follows the machine's interfaces through
// route netlink, joining the group on each new one.
//
// Any host on the link can talk to it: the datagrams are read through
// mdns_decode, answers are rate-limited per record and the table of other
// nodes' records is bounded (limits.hpp).

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "vyn/net/discovery/discovery.hpp"

namespace vyn::net::discovery {

// How long a resolve of an id nobody has announced waits for answers; once
// one arrives, others are awaited for mdns_gather_wait more.
inline constexpr std::chrono::milliseconds mdns_resolve_wait{1'000};
inline constexpr std::chrono::milliseconds mdns_gather_wait{100};

// A provider on the process's responder (started at the first call). Fails
// when the responder's socket cannot be made.
std::expected<std::unique_ptr<Provider>, std::string> mdns_provider();

}  // namespace vyn::net::discovery
