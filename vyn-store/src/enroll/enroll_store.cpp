// enrollments.json, the enrollment rules and the RSA signature check.
#include "vyn/store/enroll/enroll_store.hpp"

#include <fmt/format.h>
#include <gmp.h>
#include <nettle/asn1.h>
#include <nettle/bignum.h>
#include <nettle/rsa.h>
#include <nettle/sha2.h>

#include <cstring>
#include <type_traits>

#include "vyn/proto/limits.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/proto/hex.hpp"

namespace vyn::store {

namespace {

// A document without "records" is an empty store, but a value of another type is an error. One bad
// record fails the whole parse, so a partly read store is never returned. Pairs that occur twice
// are not looked for here.
std::expected<EnrollStore, std::string> parse_enrollments(std::string_view text) {
    auto doc = parse_stored_json(text);
    if (!doc) return std::unexpected("struct EnrollStore: " + doc.error().text());
    if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected struct EnrollStore"));
    auto records = doc->find("records");
    if (records == doc->end()) return EnrollStore{};
    if (!records->is_array())
        return std::unexpected(std::string("struct EnrollStore: field `records`: expected an array"));
    EnrollStore store;
    store.records.reserve(records->size());
    for (const auto& item : *records) {
        if (!item.is_object()) return std::unexpected(std::string("invalid type: expected struct EnrollmentRecord"));
        auto record = enrollment_record_from_json(item);
        if (!record) return std::unexpected(record.error());
        store.records.push_back(std::move(*record));
    }
    return store;
}

std::expected<std::string, std::string> render_enrollments(const EnrollStore& store) {
    Json records = Json::array();
    for (const auto& r : store.records)
        records.push_back(enrollment_record_json(r));
    Json doc = Json::object();
    doc["records"] = std::move(records);
    // dump throws on a string that is not valid UTF-8; the error becomes a text, as this function
    // reports failure by its return value.
    try {
        return doc.dump(2);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// An enrollment is a trust anchor for every seal of its pair: it must survive a power cut.
constexpr WholeFileFormat<EnrollStore> enroll_format{
    .parse = parse_enrollments, .render = render_enrollments, .missing = nullptr, .durable = true};

// Owns the big numbers inside the nettle key and frees them on every return path. Copying is
// deleted because two copies would free the same memory.
struct RsaPublicKey {
    rsa_public_key key;
    RsaPublicKey() { ::nettle_rsa_public_key_init(&key); }
    ~RsaPublicKey() { ::nettle_rsa_public_key_clear(&key); }
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;
};

// The same ownership for a single GMP number.
struct Bignum {
    mpz_t n;
    Bignum() { mpz_init(n); }
    ~Bignum() { mpz_clear(n); }
    Bignum(const Bignum&) = delete;
    Bignum& operator=(const Bignum&) = delete;
};


// rsaEncryption, 1.2.840.113549.1.1.1, as DER object identifier contents.
constexpr std::uint8_t rsa_encryption_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// The tag the iterator stands on. nettle stores any tag in its enum, also
// those it names no enumerator for, so the field is read as the plain number.
unsigned der_tag(const asn1_der_iterator& it) {
    std::underlying_type_t<asn1_type> tag;
    // The copy below takes the size of `tag`, so it must match the field exactly.
    static_assert(sizeof tag == sizeof it.type);
    std::memcpy(&tag, &it.type, sizeof tag);
    return static_cast<unsigned>(tag);
}

// The INTEGER the iterator stands on into `x`: minimally encoded and above zero.
bool read_der_unsigned(const asn1_der_iterator& it, mpz_t x) {
    // The length test comes first so that no byte is read from an empty value. A set top bit in
    // the first byte would make the DER integer negative.
    if (der_tag(it) != ASN1_INTEGER || it.length == 0 || (it.data[0] & 0x80) != 0) return false;
    // A leading zero byte is allowed only to keep the top bit clear: 00 80 is 128 and passes, 00
    // 7f is refused because 7f alone says the same.
    if (it.length > 1 && it.data[0] == 0 && (it.data[1] & 0x80) == 0) return false;
    ::nettle_mpz_set_str_256_u(x, it.length, it.data);
    // A single 00 byte passes both tests above and is refused here as zero.
    return mpz_sgn(x) > 0;
}

// Reads a DER SubjectPublicKeyInfo holding an RSA key into `pub`; the empty
// text on success, else why it is not one.
//   SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
//   AlgorithmIdentifier  ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
//   RSAPublicKey         ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
std::string read_rsa_spki(const std::string& der, rsa_public_key& pub) {
    // The iterators point into `der` and copy nothing; only the numbers stored in `pub` outlive
    // it.
    const auto* data = reinterpret_cast<const std::uint8_t*>(der.data());
    asn1_der_iterator i;
    if (::nettle_asn1_der_iterator_first(&i, der.size(), data) != ASN1_ITERATOR_CONSTRUCTED ||
        der_tag(i) != ASN1_SEQUENCE)
        return "malformed DER";
    // `pos` now stands just past the outer SEQUENCE. Testing it here gives trailing bytes their
    // own message, since the next call would refuse them as plain malformed DER.
    if (i.pos != der.size()) return "trailing bytes after the key";
    if (::nettle_asn1_der_decode_constructed_last(&i) != ASN1_ITERATOR_CONSTRUCTED || der_tag(i) != ASN1_SEQUENCE)
        return "malformed DER";
    // A second iterator walks inside the AlgorithmIdentifier while `i` stays on it, so that
    // stepping `i` next reaches the BIT STRING.
    asn1_der_iterator alg;
    if (::nettle_asn1_der_decode_constructed(&i, &alg) != ASN1_ITERATOR_PRIMITIVE || der_tag(alg) != ASN1_IDENTIFIER)
        return "malformed DER";
    // The BIT STRING must also be the last element, which the comparison of `pos` with the buffer
    // length ensures.
    if (::nettle_asn1_der_iterator_next(&i) != ASN1_ITERATOR_PRIMITIVE || der_tag(i) != ASN1_BITSTRING ||
        i.pos != i.buffer_length)
        return "malformed DER";
    // Compared only after the outer structure has passed, so a well-formed key of another
    // algorithm is told apart from broken DER.
    if (alg.length != sizeof rsa_encryption_oid ||
        std::memcmp(alg.data, rsa_encryption_oid, sizeof rsa_encryption_oid) != 0)
        return "the key is not an RSA key";
    // The parameters of rsaEncryption are NULL; some encoders leave them out.
    switch (::nettle_asn1_der_iterator_next(&alg)) {
        case ASN1_ITERATOR_END:
            break;
        case ASN1_ITERATOR_PRIMITIVE:
            // A NULL has no content, and nothing may follow it.
            if (der_tag(alg) != ASN1_NULL || alg.length != 0 || ::nettle_asn1_der_iterator_next(&alg) != ASN1_ITERATOR_END)
                return "malformed RSA algorithm parameters";
            break;
        default:
            return "malformed RSA algorithm parameters";
    }
    // nettle's own RSAPublicKey reader takes any tag for the modulus; the key
    // is read here, strictly, so one key has one encoding.
    if (::nettle_asn1_der_decode_bitstring_last(&i) != ASN1_ITERATOR_CONSTRUCTED || der_tag(i) != ASN1_SEQUENCE ||
        ::nettle_asn1_der_decode_constructed_last(&i) != ASN1_ITERATOR_PRIMITIVE || !read_der_unsigned(i, pub.n) ||
        ::nettle_asn1_der_iterator_next(&i) != ASN1_ITERATOR_PRIMITIVE || !read_der_unsigned(i, pub.e) ||
        ::nettle_asn1_der_iterator_next(&i) != ASN1_ITERATOR_END || ::nettle_rsa_public_key_prepare(&pub) == 0)
        return "malformed RSA public key";
    // In base 2 this is the exact bit length. The limits are tested before any signature
    // arithmetic is done with the key.
    if (mpz_sizeinbase(pub.n, 2) > proto::limits::rsa_modulus_bits)
        return fmt::format("the RSA modulus is longer than {} bits", proto::limits::rsa_modulus_bits);
    // The cost of a verification grows with both lengths, so a long modulus must come with a short
    // exponent. A modulus of exactly the small limit is still free of this rule.
    if (mpz_sizeinbase(pub.n, 2) > proto::limits::rsa_small_modulus_bits &&
        mpz_sizeinbase(pub.e, 2) > proto::limits::rsa_large_key_exponent_bits)
        return fmt::format("the RSA exponent of a key over {} bits is longer than {} bits",
                           proto::limits::rsa_small_modulus_bits, proto::limits::rsa_large_key_exponent_bits);
    return {};
}

}  // namespace

// `detail` depends on the kind: enroll_add puts the refused node half there, or the stored pubkey
// for AlreadyEnrolled. That last kind leaves the switch, so the final return serves it.
std::string EnrollError::text() const {
    switch (kind) {
        case Kind::NodeHalfMalformed:
            return fmt::format("the node half must be the node-key short hex ({} lowercase hex chars), got '{}'",
                               enroll_node_half_len, detail);
        case Kind::NoSubnet:
            return "refusing an enrollment scoped to no subnet";
        case Kind::PubkeyMalformed:
            return "the pubkey must be non-empty lowercase hex";
        case Kind::AlreadyEnrolled:
            break;
    }
    return fmt::format(
        "this node x subnet is already enrolled (pubkey {}); records are immutable in v1 — re-enrollment or "
        "revocation needs an operator ruling",
        detail);
}

// `detail` is the unknown backend kind or the reason the key material was refused; a bad signature
// carries none.
std::string EnrollVerifyError::text() const {
    switch (kind) {
        case Kind::NoVerifier:
            return fmt::format("no verifier for backend kind '{}' — a newer vyn knows this backend", detail);
        case Kind::BadKeyMaterial:
            return "unverifiable key material: " + detail;
        case Kind::BadSignature:
            break;
    }
    return "the signature does not verify";
}

// The format has static storage, so the reference stays valid for the whole run.
const WholeFileFormat<EnrollStore>& enroll_store_format() {
    return enroll_format;
}

// An unreadable file and one that does not parse both give an empty store, so an empty result does
// not prove that nothing is enrolled.
EnrollStore enroll_store_load_from(const Path& file) {
    auto text = read_document(file);
    if (!text) return {};
    return parse_enrollments(*text).value_or(EnrollStore{});
}

// A home path that cannot be worked out also gives an empty store, as a failed read does.
EnrollStore enroll_store_load() {
    auto file = enrollments_path();
    if (!file) return {};
    return enroll_store_load_from(*file);
}

std::expected<void, WholeFileError> enroll_store_save_to(const EnrollStore& store, const Path& file) {
    return locked_save(file, enroll_format, store);
}

std::expected<void, WholeFileError> enroll_store_save(const EnrollStore& store) {
    auto file = enrollments_path();
    // With no path there is nothing to save to; the cause is kept as text under the Home kind,
    // with no file named.
    if (!file) return std::unexpected(WholeFileError{WholeFileError::Kind::Home, {}, file.error().text()});
    return enroll_store_save_to(store, *file);
}

// `change` works on an EnrollStore obtained through the same format that saving uses, so both
// paths parse and render alike.
std::expected<void, WholeFileError> enroll_store_update_at(const Path& file,
                                                           const std::function<bool(EnrollStore&)>& change) {
    return locked_update(file, enroll_format, change);
}

// Node and subnet together are the key, so one node may have a record in each of several subnets.
// The pointer leads into `records` and must not be used after a record is added or the store goes
// away.
const EnrollmentRecord* enroll_find(const EnrollStore& store, std::string_view node, std::string_view subnet) {
    for (const auto& r : store.records)
        if (r.node == node && r.subnet == subnet) return &r;
    return nullptr;
}

// Keeps one record per pair and never replaces a stored one. Offering an equal record again gives
// Identical, and a different pubkey for the same pair gives Conflict; the store is unchanged in
// both cases.
EnrollInsertOutcome enroll_store_insert(EnrollStore& store, EnrollmentRecord record) {
    if (const EnrollmentRecord* stored = enroll_find(store, record.node, record.subnet))
        return *stored == record ? EnrollInsertOutcome::Identical : EnrollInsertOutcome::Conflict;
    store.records.push_back(std::move(record));
    return EnrollInsertOutcome::Inserted;
}

// Checks everything before touching the store, so a refusal leaves it as it was. Unlike
// enroll_store_insert it refuses even an equal record for a taken pair. The change is in memory
// only; saving is left to the caller.
std::expected<EnrollmentRecord, EnrollError> enroll_add(EnrollStore& store, std::string_view pubkey_hex,
                                                        std::string_view node, std::string_view subnet,
                                                        std::string_view backend_kind, std::uint64_t enrolled_at) {
    using Kind = EnrollError::Kind;
    if (node.size() != enroll_node_half_len || !proto::is_lower_hex(node))
        return std::unexpected(EnrollError{Kind::NodeHalfMalformed, std::string(node)});
    if (subnet.empty()) return std::unexpected(EnrollError{Kind::NoSubnet, {}});
    // An odd length is let through here; it fails at verification.
    if (pubkey_hex.empty() || !proto::is_lower_hex(pubkey_hex)) return std::unexpected(EnrollError{Kind::PubkeyMalformed, {}});
    // The error carries the pubkey already stored, not the one offered, so the message shows what
    // holds the pair.
    if (const EnrollmentRecord* stored = enroll_find(store, node, subnet))
        return std::unexpected(EnrollError{Kind::AlreadyEnrolled, stored->pubkey_hex});
    EnrollmentRecord record{std::string(pubkey_hex), std::string(node), std::string(subnet), enrolled_at,
                            std::string(backend_kind)};
    enroll_store_insert(store, record);  // Inserted: the pair was free
    return record;
}

// The result is raw bytes in a string and may contain NULs: "0a00" gives the two bytes 0a and 00,
// while "abc" fails for its odd length.
std::expected<std::string, std::string> enroll_hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::unexpected(std::string("odd-length hex"));
    auto bytes = proto::hex_decode(hex);
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::string(bytes->begin(), bytes->end());
}

// Goes from cheap tests to costly ones: backend kind, hex, key structure, signature length, then
// the RSA arithmetic. `message` is the raw text, hashed here, so callers must not hash it first.
// Signature text that is not hex is reported as BadKeyMaterial; BadSignature means it decoded but
// does not fit the key or message. For a 2048-bit modulus the signature must be 256 bytes, or 512
// hex digits.
std::expected<void, EnrollVerifyError> enroll_verify_signature(std::string_view backend_kind,
                                                               std::string_view pubkey_hex, std::string_view message,
                                                               std::string_view signature_hex) {
    using Kind = EnrollVerifyError::Kind;
    if (backend_kind != enroll_backend_hello_rs256)
        return std::unexpected(EnrollVerifyError{Kind::NoVerifier, std::string(backend_kind)});
    auto key_bytes = enroll_hex_decode(pubkey_hex);
    if (!key_bytes) return std::unexpected(EnrollVerifyError{Kind::BadKeyMaterial, key_bytes.error()});
    auto signature = enroll_hex_decode(signature_hex);
    if (!signature) return std::unexpected(EnrollVerifyError{Kind::BadKeyMaterial, signature.error()});

    RsaPublicKey key;
    // Success also sets the key's `size` in bytes, through nettle's prepare step, and the length
    // test below relies on it.
    if (auto why = read_rsa_spki(*key_bytes, key.key); !why.empty())
        return std::unexpected(
            EnrollVerifyError{Kind::BadKeyMaterial, fmt::format("not a DER SubjectPublicKeyInfo ({})", why)});

    // RSASSA-PKCS1-v1_5 with SHA-256. A signature is exactly as long as the
    // modulus (RFC 8017 section 8.2.2); nettle would read a shorter one as a
    // number with leading zeros.
    if (signature->size() != key.key.size) return std::unexpected(EnrollVerifyError{Kind::BadSignature, {}});
    Bignum s;
    ::nettle_mpz_set_str_256_u(s.n, signature->size(), reinterpret_cast<const std::uint8_t*>(signature->data()));
    sha256_ctx hash;
    ::nettle_sha256_init(&hash);
    ::nettle_sha256_update(&hash, message.size(), reinterpret_cast<const std::uint8_t*>(message.data()));
    // nettle raises the signature to the public exponent modulo n and compares the result with the
    // padded digest; 1 means they match.
    if (::nettle_rsa_sha256_verify(&key.key, &hash, s.n) != 1)
        return std::unexpected(EnrollVerifyError{Kind::BadSignature, {}});
    return {};
}

}  // namespace vyn::store
