#pragma once
// The failures of the QUIC layer as values: a bind or connect that did not
// happen, the cause a connection ended with, and what went wrong on a stream.
// Every text here is what a log line or a command shows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::net::quic {

struct NetEndpointError {
    enum class Kind { Bind, Connect } kind = Kind::Connect;
    std::string detail;  // the text of the underlying failure

    // "endpoint bind failed: {detail}" or "connect failed: {detail}"
    std::string text() const;
    bool operator==(const NetEndpointError&) const = default;
};

// Why a connection ended (or never opened).
struct ConnectionError {
    enum class Kind {
        ClosedByPeer,        // the peer's application closed: code and reason
        ClosedLocally,       // this side's application closed: code and reason
        PeerTransportError,  // the peer closed with a transport error code (reason optional)
        TransportError,      // this side found the peer breaking the protocol: reason
        TimedOut,            // no traffic for the idle time, or a handshake past its time
        Reset,               // the peer sent a stateless reset: it has lost the connection
        EndpointClosed,      // the endpoint holding the connection was closed
    } kind = Kind::EndpointClosed;
    std::uint64_t code = 0;
    std::string reason;  // printable: a peer's bytes pass through close_reason_text first

    // "closed by peer: code 1 (pairing busy)", "closed locally: code 0",
    // "closed by peer: TLS alert 42 (bad certificate)", "closed by peer: transport error 0xa",
    // "transport error: {reason}", "timed out", "reset by peer", "endpoint closed"
    std::string text() const;
    bool operator==(const ConnectionError&) const = default;
};

// A reason phrase from a peer made safe to show: cut to the kept length,
// ill-formed UTF-8 and control characters replaced by U+FFFD.
std::string close_reason_text(std::string_view peer_bytes);
// "bad certificate" for 42 and the like; the library's name for alerts we do not expect.
std::string tls_alert_name(std::uint8_t alert);

struct StreamError {
    enum class Kind {
        ConnectionLost,  // the connection ended: `connection` says why
        Reset,           // the peer abandoned its sending side with `code`
        Stopped,         // the peer asked this side to stop sending, with `code`
        Finished,        // a write or finish after finish
        UnexpectedEnd,   // read_exact: the stream ended after `got` of `wanted` bytes
        TooLong,         // read_to_end: more than `wanted` bytes arrived
        Busy,            // another read (or write) is already pending on the stream
        Cancelled,       // the operation was cancelled; the stream is as it was
    } kind = Kind::Cancelled;
    std::uint64_t code = 0;
    std::size_t wanted = 0, got = 0;
    std::optional<ConnectionError> connection;

    std::string text() const;
    bool operator==(const StreamError&) const = default;
};

}  // namespace vyn::net::quic
