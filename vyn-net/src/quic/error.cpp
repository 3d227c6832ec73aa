/*
 * Turns endpoint, connection and stream failures into short readable text. A TLS alert arrives
 * inside a transport error code; handshake_refusal_text and ConnectionError::text both take the
 * alert number out of it and name it through tls_alert_name. StreamError::text hands over to
 * ConnectionError::text when the stream died with its connection. The functions keep no state and
 * depend only on their arguments.
 */
#include "vyn/net/quic/error.hpp"

#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include "vyn/net/quic/connect_early.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::net::quic {

std::string NetEndpointError::text() const {
    return fmt::format("{}: {}", kind == Kind::Bind ? "endpoint bind failed" : "connect failed", detail);
}

// Cuts the peer's bytes to the limit before decoding, so the work stays bounded however long the
// reason is. Ill-formed bytes and control characters come out as U+FFFD, so a newline (0x0A) in a
// reason cannot split a log line.
std::string close_reason_text(std::string_view peer_bytes) {
    const std::string_view kept = peer_bytes.substr(0, proto::limits::quic_close_reason_bytes);
    std::string out;
    // Only a first guess: a one-byte control character grows to the three UTF-8 bytes of U+FFFD,
    // so the result can be longer than the cut input.
    out.reserve(kept.size());
    for (std::size_t pos = 0; pos < kept.size();) {
        auto c = proto::utf8_decode_at(kept, pos);
        // A cut that lands inside a character leaves a stray lead byte: that
        // becomes one replacement character like any other ill-formed byte.
        const bool control = c.ch < 0x20 || (c.ch >= 0x7F && c.ch < 0xA0);
        proto::utf8_append(out, !c.valid || control ? U'\uFFFD' : c.ch);
        // The loop moves on by c.len alone, so the decoder has to report at least one byte even
        // for an invalid one.
        pos += c.len;
    }
    return out;
}

std::string tls_alert_name(std::uint8_t alert) {
    switch (alert) {
        case 42:
            return "bad certificate";
        case 51:
            return "decrypt error";
        case 116:
            return "certificate required";
        case 120:
            return "no application protocol";
        default:
            break;
    }
    // GnuTLS returns null for a number it has no name for, and a std::string must not be built
    // from null.
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    return name ? name : "unknown alert";
}

// Gives text only for a TLS alert sent by the peer; nullopt leaves the wording to the caller. Code
// 0x178 yields alert 120, hence "peer shares no alpn with us (TLS alert 120, no application
// protocol)".
std::optional<std::string> handshake_refusal_text(const ConnectionError& cause) {
    // A TLS alert travels as transport error 0x100 + alert.
    if (cause.kind != ConnectionError::Kind::PeerTransportError || cause.code < 0x100 || cause.code > 0x1FF)
        return std::nullopt;
    // The range check above makes this cast lossless: the highest code, 0x1FF, leaves 255.
    const auto alert = static_cast<std::uint8_t>(cause.code - 0x100);
    const std::string tag = fmt::format("TLS alert {}, {}", alert, tls_alert_name(alert));
    switch (alert) {
        case 42:
            return fmt::format("peer refused our certificate ({})", tag);
        case 51:
            return fmt::format("peer could not verify our handshake signature ({})", tag);
        case 116:
            return fmt::format("peer requires a client certificate ({})", tag);
        case 120:
            return fmt::format("peer shares no alpn with us ({})", tag);
        default:
            return fmt::format("peer refused the handshake ({})", tag);
    }
}

namespace {

std::string with_reason(std::string head, const std::string& reason) {
    // Without a reason the brackets are left out, as in "closed by peer: code 0".
    if (reason.empty()) return head;
    return fmt::format("{} ({})", head, reason);
}

}  // namespace

std::string ConnectionError::text() const {
    switch (kind) {
        case Kind::ClosedByPeer:
            return with_reason(fmt::format("closed by peer: code {}", code), reason);
        case Kind::ClosedLocally:
            return with_reason(fmt::format("closed locally: code {}", code), reason);
        case Kind::PeerTransportError:
            // A TLS alert travels as transport error 0x100 + alert.
            if (code >= 0x100 && code <= 0x1FF) {
                const auto alert = static_cast<std::uint8_t>(code - 0x100);
                return fmt::format("closed by peer: TLS alert {} ({})", alert, tls_alert_name(alert));
            }
            return with_reason(fmt::format("closed by peer: transport error {:#x}", code), reason);
        case Kind::TransportError:
            return fmt::format("transport error: {}", reason);
        case Kind::TimedOut:
            return "timed out";
        case Kind::Reset:
            return "reset by peer";
        case Kind::EndpointClosed:
            return "endpoint closed";
    }
    return "connection ended";
}

std::string StreamError::text() const {
    switch (kind) {
        case Kind::ConnectionLost:
            // The connection's own cause says more than the stream can; the fixed phrase covers a
            // lost connection with no cause attached.
            return connection ? connection->text() : "connection lost";
        case Kind::Reset:
            return fmt::format("stream reset by peer: code {}", code);
        case Kind::Stopped:
            return fmt::format("stream stopped by peer: code {}", code);
        case Kind::Finished:
            return "stream already finished";
        case Kind::UnexpectedEnd:
            return fmt::format("stream ended after {} of {} bytes", got, wanted);
        case Kind::TooLong:
            return fmt::format("stream longer than {} bytes", wanted);
        case Kind::Busy:
            return "another operation is pending on the stream";
        case Kind::Cancelled:
            return "cancelled";
    }
    return "stream failed";
}

}  // namespace vyn::net::quic
