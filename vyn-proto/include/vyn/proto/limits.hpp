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

// The QUIC endpoint of the peer network. A peer's datagrams are parsed by the
// QUIC library; these bound what one peer can make this node hold or wait for.

// Bytes a peer may send on one stream beyond what the application has read
// (the stream's flow-control window). Credit returns only as the reader reads,
// so a slow reader holds back its sender instead of filling memory.
inline constexpr std::uint64_t quic_stream_window = 1'048'576;
// The same over all streams of one connection.
inline constexpr std::uint64_t quic_connection_window = 16'777'216;
// Bidirectional streams a peer may have open at once on one connection; one
// more is granted each time one of them closes.
inline constexpr std::uint64_t quic_concurrent_streams = 256;
// The most bytes one chunked read hands over.
inline constexpr std::size_t quic_read_chunk_bytes = 65'536;
// Connections one endpoint holds at once, in every state (handshaking, open,
// closing or draining).
inline constexpr std::size_t quic_endpoint_connections = 4'096;
// Inbound connections still in their handshake, or through it and not yet
// taken by an accept. A datagram that would start one more is dropped.
inline constexpr std::size_t quic_pending_inbound = 256;
// How long an inbound handshake may take before its state is dropped.
inline constexpr std::chrono::seconds quic_handshake_time{10};
// The bytes of a peer's close reason that are kept for display.
inline constexpr std::size_t quic_close_reason_bytes = 256;

}  // namespace vyn::proto::limits
