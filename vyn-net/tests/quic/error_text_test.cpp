// The texts the QUIC layer's failures show, and the reason phrase a peer
// sends, which is outside input and must come out printable and bounded.

#include <gtest/gtest.h>

#include <random>

#include "vyn/net/quic/error.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::net::quic {
namespace {

using Kind = ConnectionError::Kind;

TEST(QuicErrorText, EveryFailureReadsAsItShould) {
    EXPECT_EQ((NetEndpointError{NetEndpointError::Kind::Bind, "in use"}).text(),
              "endpoint bind failed: in use");
    EXPECT_EQ((NetEndpointError{NetEndpointError::Kind::Connect, "no alpn"}).text(),
              "connect failed: no alpn");

    const std::pair<ConnectionError, const char*> connection[] = {
        {{Kind::ClosedByPeer, 1, "pairing busy"}, "closed by peer: code 1 (pairing busy)"},
        {{Kind::ClosedByPeer, 0, ""}, "closed by peer: code 0"},
        {{Kind::ClosedLocally, 7, "bye"}, "closed locally: code 7 (bye)"},
        {{Kind::PeerTransportError, 0x12a, ""}, "closed by peer: TLS alert 42 (bad certificate)"},
        {{Kind::PeerTransportError, 0x178, ""}, "closed by peer: TLS alert 120 (no application protocol)"},
        {{Kind::PeerTransportError, 0xa, "protocol violation"},
         "closed by peer: transport error 0xa (protocol violation)"},
        {{Kind::TransportError, 0, "ERR_PROTO"}, "transport error: ERR_PROTO"},
        {{Kind::TimedOut, 0, ""}, "timed out"},
        {{Kind::Reset, 0, ""}, "reset by peer"},
        {{Kind::EndpointClosed, 0, ""}, "endpoint closed"},
    };
    for (const auto& [e, text] : connection)
        EXPECT_EQ(e.text(), text);

    using SK = StreamError::Kind;
    EXPECT_EQ((StreamError{SK::Reset, 3, 0, 0, {}}).text(), "stream reset by peer: code 3");
    EXPECT_EQ((StreamError{SK::Stopped, 0, 0, 0, {}}).text(), "stream stopped by peer: code 0");
    EXPECT_EQ((StreamError{SK::UnexpectedEnd, 0, 10, 5, {}}).text(), "stream ended after 5 of 10 bytes");
    EXPECT_EQ((StreamError{SK::TooLong, 0, 4096, 0, {}}).text(), "stream longer than 4096 bytes");
    EXPECT_EQ((StreamError{SK::ConnectionLost, 0, 0, 0, ConnectionError{Kind::TimedOut, 0, ""}}).text(),
              "timed out");
    EXPECT_EQ((StreamError{SK::Cancelled, 0, 0, 0, {}}).text(), "cancelled");
}

TEST(QuicErrorText, APeersReasonIsKeptPrintableAndBounded) {
    EXPECT_EQ(close_reason_text("pairing busy"), "pairing busy");
    EXPECT_EQ(close_reason_text("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(close_reason_text("a\nb\x1b[31m"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD[31m");
    EXPECT_EQ(close_reason_text("\xFF\xC3"), "\xEF\xBF\xBD\xEF\xBF\xBD");

    // Any bytes at all: well-formed UTF-8 without control characters, built
    // from at most the kept number of input bytes.
    std::mt19937 rng(42);
    for (int round = 0; round < 2'000; ++round) {
        std::string in(std::uniform_int_distribution<std::size_t>(0, 2'000)(rng), '\0');
        for (auto& ch : in)
            ch = static_cast<char>(rng() & 0xFF);
        const auto out = close_reason_text(in);
        std::size_t chars = 0;
        for (std::size_t pos = 0; pos < out.size(); ++chars) {
            const auto c = proto::utf8_decode_at(out, pos);
            ASSERT_TRUE(c.valid);
            ASSERT_FALSE(c.ch < 0x20 || (c.ch >= 0x7F && c.ch < 0xA0));
            pos += c.len;
        }
        ASSERT_LE(chars, proto::limits::quic_close_reason_bytes);
    }
}

}  // namespace
}  // namespace vyn::net::quic
