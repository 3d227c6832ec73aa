#pragma once
// The QUIC transport settings every endpoint uses. They are a value so a test
// can shorten the times; the network host binds with quic_transport_settings().

#include <chrono>

namespace vyn::net::quic {

struct TransportSettings {
    // A PING goes out after this long without sending, so a quiet connection
    // (and any NAT binding on its path) stays up. Zero sends none.
    std::chrono::milliseconds keep_alive{15'000};
    // The connection ends after this long without hearing from the peer; the
    // two sides' values are negotiated down to the smaller.
    std::chrono::milliseconds idle_timeout{60'000};
    // The round-trip time assumed before the first sample. The QUIC default
    // (333 ms) paces a fresh connection's second flight by some 20 ms even on
    // loopback; the sample replaces it after the first exchange.
    std::chrono::milliseconds initial_rtt{333};
    // A connection that has sent what the peer must acknowledge and heard
    // nothing back for this long ends: a peer that restarted or moved never
    // answers on the old path, and a caller re-dials at once instead of
    // waiting out the idle time-out. Never shorter than eight probe times.
    std::chrono::milliseconds peer_silence{5'000};
};

// Keep-alive 15 s, idle time-out 60 s, the QUIC default for the initial RTT.
TransportSettings quic_transport_settings();

}  // namespace vyn::net::quic
