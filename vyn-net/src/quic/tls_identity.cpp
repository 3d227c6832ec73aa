#include "tls_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "vyn/proto/hex.hpp"

// GnuTLS would otherwise initialise itself (read the system's priority file,
// register its algorithms, seed its generator) from a library constructor at
// the start of every vyn process, though only a node's network stack uses it.
// It is initialised once, below, before the first call that needs it.
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace vyn::net::quic::detail {

namespace {

// Zero once GnuTLS is ready, else its error; the first caller initialises it.
int tls_library_ready() {
    static const int rv = gnutls_global_init();
    return rv;
}

// QUIC runs on TLS 1.3 only, without the middlebox compatibility mode. Both
// ends are ours, so one group (X25519) serves; Ed25519 signatures are in NORMAL.
constexpr const char* priority_text =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519";

std::string gnutls_text(const char* step, int rv) {
    return fmt::format("{}: {}", step, gnutls_strerror(rv));
}

gnutls_datum_t datum(const void* data, std::size_t size) {
    return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(data)), static_cast<unsigned>(size)};
}

// Frees what a GnuTLS call handed out, on every path.
struct Freed {
    gnutls_datum_t d{nullptr, 0};
    ~Freed() { gnutls_free(d.data); }
};

struct PrivKey {
    gnutls_privkey_t k = nullptr;
    ~PrivKey() {
        if (k) gnutls_privkey_deinit(k);
    }
    gnutls_privkey_t release() { return std::exchange(k, nullptr); }
};
struct PubKey {
    gnutls_pubkey_t k = nullptr;
    ~PubKey() {
        if (k) gnutls_pubkey_deinit(k);
    }
};
struct Crt {
    gnutls_x509_crt_t c = nullptr;
    ~Crt() {
        if (c) gnutls_x509_crt_deinit(c);
    }
};

std::expected<void, std::string> ed25519_key(PrivKey& key, const proto::Key32& seed) {
    const proto::NodeSigningKey signing(seed);
    const auto& pub = signing.public_key().bytes();
    if (int rv = gnutls_privkey_init(&key.k); rv < 0) return std::unexpected(gnutls_text("key", rv));
    // The library's 64-byte secret is seed || public key; GnuTLS takes the seed alone.
    auto x = datum(pub.data(), pub.size());
    auto k = datum(seed.data(), seed.size());
    if (int rv = gnutls_privkey_import_ecc_raw(key.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0)
        return std::unexpected(gnutls_text("key import", rv));
    return {};
}

std::expected<void, std::string> ecdsa_key(PrivKey& key) {
    if (int rv = gnutls_privkey_init(&key.k); rv < 0) return std::unexpected(gnutls_text("key", rv));
    if (int rv = gnutls_privkey_generate2(key.k, GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
        rv < 0)
        return std::unexpected(gnutls_text("key generation", rv));
    return {};
}

// A self-signed certificate for `key`: no chain, no name or date is checked by
// our peers, only that the handshake proves the certificate's key.
std::expected<std::vector<std::uint8_t>, std::string> self_signed(gnutls_privkey_t key, bool ed25519) {
    PubKey pub;
    if (int rv = gnutls_pubkey_init(&pub.k); rv < 0) return std::unexpected(gnutls_text("public key", rv));
    if (int rv = gnutls_pubkey_import_privkey(pub.k, key, 0, 0); rv < 0)
        return std::unexpected(gnutls_text("public key", rv));
    std::string subject = "CN=vyn-node";
    if (ed25519) {
        gnutls_ecc_curve_t curve{};
        Freed x;
        if (int rv = gnutls_pubkey_export_ecc_raw2(pub.k, &curve, &x.d, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ);
            rv < 0)
            return std::unexpected(gnutls_text("public key export", rv));
        subject = "CN=" + proto::hex_encode(std::span<const std::uint8_t>(x.d.data, x.d.size));
    }

    Crt crt;
    if (int rv = gnutls_x509_crt_init(&crt.c); rv < 0) return std::unexpected(gnutls_text("certificate", rv));
    std::uint8_t serial[16];
    tls_random(serial);
    serial[0] &= 0x7F;  // a positive serial number
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const char* err = nullptr;
    int rv = gnutls_x509_crt_set_version(crt.c, 3);
    if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial);
    if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.c, now - 3600);
    if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.c, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
    if (rv >= 0) rv = gnutls_x509_crt_set_dn(crt.c, subject.c_str(), &err);
    if (rv >= 0) rv = gnutls_x509_crt_set_pubkey(crt.c, pub.k);
    if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
    if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
    // Ed25519 signs the message itself; other keys need a digest named.
    if (rv >= 0)
        rv = gnutls_x509_crt_privkey_sign(crt.c, crt.c, key, ed25519 ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256,
                                          0);
    if (rv < 0) return std::unexpected(gnutls_text("certificate", rv));
    Freed der;
    if (rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der.d); rv < 0)
        return std::unexpected(gnutls_text("certificate export", rv));
    return std::vector<std::uint8_t>(der.d.data, der.d.data + der.d.size);
}

}  // namespace

void tls_random(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (tls_library_ready() < 0 || gnutls_rnd(GNUTLS_RND_NONCE, out.data(), out.size()) < 0)
        std::abort();  // no randomness: nothing is safe
}

std::expected<std::unique_ptr<TlsIdentity>, std::string> TlsIdentity::make(const proto::Key32& seed,
                                                                           const IdentityFault& fault,
                                                                           VerifyFunction verify) {
    if (int rv = tls_library_ready(); rv < 0) return std::unexpected(gnutls_text("library", rv));
    std::unique_ptr<TlsIdentity> id(new TlsIdentity());
    if (int rv = gnutls_certificate_allocate_credentials(&id->cred_); rv < 0)
        return std::unexpected(gnutls_text("credentials", rv));
    const char* err = nullptr;
    if (int rv = gnutls_priority_init(&id->priority_, priority_text, &err); rv < 0)
        return std::unexpected(gnutls_text("priority", rv));
    gnutls_certificate_set_verify_function(id->cred_, verify);
    if (fault.kind == IdentityFault::Kind::NoCertificate) return id;

    PrivKey key;
    std::expected<void, std::string> made =
        fault.kind == IdentityFault::Kind::EcdsaCertificate ? ecdsa_key(key) : ed25519_key(key, seed);
    if (!made) return std::unexpected(made.error());
    if (fault.kind == IdentityFault::Kind::ForeignCertificate) {
        id->der_ = fault.foreign_certificate_der;
        // The key does not match the certificate; that is the point of the fault.
        gnutls_certificate_set_flags(id->cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    } else {
        auto der = self_signed(key.k, fault.kind != IdentityFault::Kind::EcdsaCertificate);
        if (!der) return std::unexpected(der.error());
        id->der_ = std::move(*der);
    }

    gnutls_pcert_st pcert;
    auto der = datum(id->der_.data(), id->der_.size());
    if (int rv = gnutls_pcert_import_x509_raw(&pcert, &der, GNUTLS_X509_FMT_DER, 0); rv < 0)
        return std::unexpected(gnutls_text("certificate import", rv));
    // On success the credential owns the certificate's contents and the key.
    if (int rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, &pcert, 1, key.k); rv < 0) {
        gnutls_pcert_deinit(&pcert);
        return std::unexpected(gnutls_text("credentials", rv));
    }
    key.release();
    return id;
}

TlsIdentity::~TlsIdentity() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::expected<gnutls_session_t, std::string> tls_session_new(bool server, const TlsIdentity& identity,
                                                             std::span<const std::string> alpns,
                                                             ngtcp2_crypto_conn_ref* ref) {
    if (int rv = tls_library_ready(); rv < 0) return std::unexpected(gnutls_text("library", rv));
    gnutls_session_t s = nullptr;
    const unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                  : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (int rv = gnutls_init(&s, flags); rv < 0) return std::unexpected(gnutls_text("session", rv));
    auto fail = [&](const char* step, int rv) {
        gnutls_deinit(s);
        return std::unexpected(gnutls_text(step, rv));
    };
    if (int rv = gnutls_priority_set(s, identity.priority()); rv < 0) return fail("priority", rv);
    if (int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                        : ngtcp2_crypto_gnutls_configure_client_session(s);
        rv != 0)
        return fail("quic session", GNUTLS_E_INTERNAL_ERROR);
    if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, identity.credentials()); rv < 0)
        return fail("credentials", rv);
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);

    std::vector<gnutls_datum_t> protocols;
    for (const auto& a : alpns)
        protocols.push_back(datum(a.data(), a.size()));
    if (!protocols.empty()) {
        // The server refuses a client that offers none of its protocols.
        if (int rv = gnutls_alpn_set_protocols(s, protocols.data(), static_cast<unsigned>(protocols.size()),
                                               server ? GNUTLS_ALPN_MANDATORY : 0);
            rv < 0)
            return fail("alpn", rv);
    }
    // The session's pointer slot belongs to the QUIC library, which expects a
    // connection reference there; our connection rides in its user data.
    gnutls_session_set_ptr(s, ref);
    return s;
}

void tls_session_delete(gnutls_session_t session) {
    if (session) gnutls_deinit(session);
}

ngtcp2_crypto_conn_ref* tls_session_conn_ref(gnutls_session_t session) {
    return static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
}

std::expected<proto::Key32, std::string> tls_peer_ed25519_key(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count == 0) return std::unexpected(std::string("peer presented no certificate"));
    if (count != 1) return std::unexpected(fmt::format("peer presented {} certificates, not one", count));
    Crt crt;
    if (gnutls_x509_crt_init(&crt.c) < 0 || gnutls_x509_crt_import(crt.c, &certs[0], GNUTLS_X509_FMT_DER) < 0)
        return std::unexpected(std::string("peer certificate is malformed"));
    if (gnutls_x509_crt_get_pk_algorithm(crt.c, nullptr) != GNUTLS_PK_EDDSA_ED25519)
        return std::unexpected(std::string("peer certificate is not an Ed25519 key"));
    gnutls_ecc_curve_t curve{};
    Freed x, y;
    if (gnutls_x509_crt_get_pk_ecc_raw(crt.c, &curve, &x.d, &y.d) < 0 || curve != GNUTLS_ECC_CURVE_ED25519 ||
        x.d.size != 32)
        return std::unexpected(std::string("peer certificate is not an Ed25519 key"));
    proto::Key32 key;
    std::memcpy(key.data(), x.d.data, key.size());
    return key;
}

std::optional<std::string> tls_selected_alpn(gnutls_session_t session) {
    gnutls_datum_t d{nullptr, 0};
    if (gnutls_alpn_get_selected_protocol(session, &d) < 0 || !d.data) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace vyn::net::quic::detail
