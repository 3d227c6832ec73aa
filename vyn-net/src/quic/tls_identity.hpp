#pragma once
// The TLS side of the QUIC endpoint: a self-signed certificate for the node's
// Ed25519 key, the credential every session of the endpoint shares, the TLS
// session of one connection wired to the QUIC library, and reading the key a
// peer proved. The only GnuTLS code of the program.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyn/net/quic/endpoint.hpp"

namespace vyn::net::quic::detail {

// The called-back check of a peer's certificate; every session of an identity uses it.
using VerifyFunction = int (*)(gnutls_session_t);

class TlsIdentity {
  public:
    // The credential for `seed`, or one broken as `fault` says. Fails with the library's text.
    static std::expected<std::unique_ptr<TlsIdentity>, std::string> make(const proto::Key32& seed,
                                                                         const IdentityFault& fault,
                                                                         VerifyFunction verify);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    gnutls_certificate_credentials_t credentials() const { return cred_; }
    gnutls_priority_t priority() const { return priority_; }
    const std::vector<std::uint8_t>& certificate_der() const { return der_; }

  private:
    TlsIdentity() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;  // parsed once, shared by every session
    std::vector<std::uint8_t> der_;
};

// A TLS 1.3 session for one QUIC connection: the client offers `alpns` (one),
// the server accepts one of them or refuses the handshake, and the server
// requires the client's certificate. `ref` must outlive the session.
std::expected<gnutls_session_t, std::string> tls_session_new(bool server, const TlsIdentity& identity,
                                                             std::span<const std::string> alpns,
                                                             ngtcp2_crypto_conn_ref* ref);
void tls_session_delete(gnutls_session_t session);

// The Ed25519 key of the one certificate the peer presented; the failure says
// why there is none ("peer presented no certificate", "peer certificate is not Ed25519", ...).
std::expected<proto::Key32, std::string> tls_peer_ed25519_key(gnutls_session_t session);
// The protocol the handshake agreed, if any.
std::optional<std::string> tls_selected_alpn(gnutls_session_t session);
// The connection reference a session was given (the QUIC library owns the session's pointer slot).
ngtcp2_crypto_conn_ref* tls_session_conn_ref(gnutls_session_t session);

// Random bytes for connection ids and secrets.
void tls_random(std::span<std::uint8_t> out);

}  // namespace vyn::net::quic::detail
