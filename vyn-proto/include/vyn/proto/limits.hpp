// Every bound vyn puts on bytes that come from outside the process: frames on the
// broker and seed sockets, the perch wire, stored documents, and later the peer
// wire and manifests. A reader of outside bytes takes its bound from here, so
// each limit has one name and one value, and the bound tests can walk them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vyn::proto::limits {

// The largest frame body on the broker socket, the seed socket and the perch
// wire. The length prefix is only a claim: readers grow their buffer as bytes
// arrive rather than allocating what the prefix announces.
inline constexpr std::uint32_t frame_bytes = 16'777'216;

// The deepest nesting of arrays and objects a JSON document from outside may
// have. Our own records nest a handful of levels; the bound keeps every
// recursive walk over a parsed document (key ordering, the record codec, the
// serialiser) far from the thread's stack.
inline constexpr std::size_t json_depth = 64;

// A time server's answer to the ceremony clock: one datagram, of which only
// the 48 bytes of the SNTP header are read, awaited for one bounded time (used
// as both the read and the write time-out of the exchange; datagrams from
// other senders do not extend it).
inline constexpr std::size_t sntp_reply_bytes = 48;
inline constexpr std::chrono::milliseconds sntp_exchange_time{1500};

}  // namespace vyn::proto::limits
