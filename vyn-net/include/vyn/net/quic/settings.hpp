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
    // Each side takes one unidirectional stream from the other, and so says
    // it speaks greetings: an accepting endpoint sends its greeting (see
    // EndpointConfig::greeting) to a client that takes it, and a dialler that
    // sees the server take one waits for its greeting. Builds from before
    // greetings take no such stream, so either end meeting one of them
    // speaks as they do. False: speak as those builds (tests of mixed ends).
    bool greetings = true;
};

// Keep-alive 15 s, idle time-out 60 s, the QUIC default for the initial RTT.
TransportSettings quic_transport_settings();

}  // namespace vyn::net::quic
