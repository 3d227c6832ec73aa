// enrollments.json, the enrollment rules and the RSA signature check.
#include "vyn/store/enroll/enroll_store.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "vyn/store/document.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::store {

namespace {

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
    try {
        return doc.dump(2);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// An enrollment is a trust anchor for every seal of its pair: it must survive a power cut.
constexpr WholeFileFormat<EnrollStore> enroll_format{
    .parse = parse_enrollments, .render = render_enrollments, .missing = nullptr, .durable = true};

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool all_lower_hex(std::string_view text) {
    for (char c : text)
        if (!is_lower_hex(c)) return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no key could be read";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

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

const WholeFileFormat<EnrollStore>& enroll_store_format() {
    return enroll_format;
}

EnrollStore enroll_store_load_from(const Path& file) {
    auto text = read_document(file);
    if (!text) return {};
    return parse_enrollments(*text).value_or(EnrollStore{});
}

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
    if (!file) return std::unexpected(WholeFileError{WholeFileError::Kind::Home, {}, file.error().text()});
    return enroll_store_save_to(store, *file);
}

std::expected<void, WholeFileError> enroll_store_update_at(const Path& file,
                                                           const std::function<bool(EnrollStore&)>& change) {
    return locked_update(file, enroll_format, change);
}

const EnrollmentRecord* enroll_find(const EnrollStore& store, std::string_view node, std::string_view subnet) {
    for (const auto& r : store.records)
        if (r.node == node && r.subnet == subnet) return &r;
    return nullptr;
}

EnrollInsertOutcome enroll_store_insert(EnrollStore& store, EnrollmentRecord record) {
    if (const EnrollmentRecord* stored = enroll_find(store, record.node, record.subnet))
        return *stored == record ? EnrollInsertOutcome::Identical : EnrollInsertOutcome::Conflict;
    store.records.push_back(std::move(record));
    return EnrollInsertOutcome::Inserted;
}

std::expected<EnrollmentRecord, EnrollError> enroll_add(EnrollStore& store, std::string_view pubkey_hex,
                                                        std::string_view node, std::string_view subnet,
                                                        std::string_view backend_kind, std::uint64_t enrolled_at) {
    using Kind = EnrollError::Kind;
    if (node.size() != enroll_node_half_len || !all_lower_hex(node))
        return std::unexpected(EnrollError{Kind::NodeHalfMalformed, std::string(node)});
    if (subnet.empty()) return std::unexpected(EnrollError{Kind::NoSubnet, {}});
    // An odd length is let through here; it fails at verification.
    if (pubkey_hex.empty() || !all_lower_hex(pubkey_hex)) return std::unexpected(EnrollError{Kind::PubkeyMalformed, {}});
    if (const EnrollmentRecord* stored = enroll_find(store, node, subnet))
        return std::unexpected(EnrollError{Kind::AlreadyEnrolled, stored->pubkey_hex});
    EnrollmentRecord record{std::string(pubkey_hex), std::string(node), std::string(subnet), enrolled_at,
                            std::string(backend_kind)};
    enroll_store_insert(store, record);  // Inserted: the pair was free
    return record;
}

std::expected<std::string, std::string> enroll_hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::unexpected(std::string("odd-length hex"));
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(fmt::format("invalid hex digit at offset {}", hi < 0 ? i : i + 1));
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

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

    ERR_clear_error();
    const auto* der = reinterpret_cast<const unsigned char*>(key_bytes->data());
    const unsigned char* cursor = der;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(key_bytes->size())));
    if (!key)
        return std::unexpected(EnrollVerifyError{
            Kind::BadKeyMaterial, fmt::format("not a DER SubjectPublicKeyInfo ({})", openssl_error_text())});
    // Trailing bytes after the structure are not a DER SubjectPublicKeyInfo either.
    if (cursor != der + key_bytes->size())
        return std::unexpected(EnrollVerifyError{
            Kind::BadKeyMaterial, "not a DER SubjectPublicKeyInfo (trailing bytes after the key)"});
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return std::unexpected(EnrollVerifyError{
            Kind::BadKeyMaterial, "not a DER SubjectPublicKeyInfo (the key is not an RSA key)"});

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return std::unexpected(EnrollVerifyError{Kind::BadKeyMaterial, openssl_error_text()});
    }
    // The default padding of an RSA key is PKCS#1 v1.5 with the SHA-256 DigestInfo.
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                    signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size());
    ERR_clear_error();
    if (ok != 1) return std::unexpected(EnrollVerifyError{Kind::BadSignature, {}});
    return {};
}

}  // namespace vyn::store
