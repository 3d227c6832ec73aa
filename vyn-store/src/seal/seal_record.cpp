// The JSON forms of the seal and enrollment records.
#include "vyn/store/seal/seal_record.hpp"

#include <fmt/format.h>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/strict_json.hpp"

template <>
struct vyn::proto::Codec<vyn::store::SealRecord> {
    using R = vyn::store::SealRecord;
    // Arrays are matched to these names by position. signature_hex is the one optional field and
    // must stay last: five values make an unsigned record, and a sixth is the signature.
    static constexpr auto fields = std::tuple{
        field("token", &R::token, always, required),
        field("content_hash", &R::content_hash, always, required),
        field("minter", &R::minter, always, required),
        field("minted_at", &R::minted_at, always, required),
        field("ceremony_kind", &R::ceremony_kind, always, required),
        field("signature_hex", &R::signature_hex, omitted, default_none),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::EnrollmentRecord> {
    using R = vyn::store::EnrollmentRecord;
    // All five fields are required, so the minimum passed for arrays equals the full count. Four
    // values fail with "invalid length 4, expected struct EnrollmentRecord with 5 elements".
    static constexpr auto fields = std::tuple{
        field("pubkey_hex", &R::pubkey_hex, always, required),
        field("node", &R::node, always, required),
        field("subnet", &R::subnet, always, required),
        field("enrolled_at", &R::enrolled_at, always, required),
        field("backend_kind", &R::backend_kind, always, required),
    };
};

namespace vyn::store {

namespace {

// An object, or the array of its values (at least `min_values` of them), read
// through the record's table. Texts name the record as "struct <name>".
template <class R>
std::expected<R, std::string> record_from(const Json& value, std::string_view name, std::size_t min_values) {
    static const auto names = record_field_names<R>();
    // Scalars and null are turned away first, so the length message below is not given for a value
    // that has no elements to count.
    if (!value.is_object() && !value.is_array())
        return std::unexpected(fmt::format("invalid type: expected struct {}", name));
    auto object = array_as_record(value, names, min_values);
    if (!object)
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           value.size(), name, names.size()));
    // From here both forms take the same path, so an array is held to the same field checks as an
    // object.
    auto record = proto::decode_record<R>(*object);
    if (!record) return std::unexpected(fmt::format("struct {}: {}", name, record.error().text()));
    return std::move(*record);
}

// Parses the text, then hands the document to record_from. A syntax error gets the same "struct
// <name>: " prefix as a field error.
template <class R>
std::expected<R, std::string> read_record(std::string_view text, std::string_view name,
                                          std::size_t min_values) {
    auto doc = parse_stored_json(text);
    if (!doc) return std::unexpected(fmt::format("struct {}: {}", name, doc.error().text()));
    return record_from<R>(*doc, name, min_values);
}

}  // namespace

Json seal_record_json(const SealRecord& record) {
    return proto::encode_record(record);
}

// The 5 is the number of leading required fields in the table above, and has to follow it if a
// required field is added. The seal store's parser calls this for each of its records.
std::expected<SealRecord, std::string> seal_record_from_json(const Json& value) {
    return record_from<SealRecord>(value, "SealRecord", 5);
}

std::expected<SealRecord, std::string> read_seal_record(std::string_view text) {
    return read_record<SealRecord>(text, "SealRecord", 5);
}

Json enrollment_record_json(const EnrollmentRecord& record) {
    return proto::encode_record(record);
}

std::expected<EnrollmentRecord, std::string> enrollment_record_from_json(const Json& value) {
    return record_from<EnrollmentRecord>(value, "EnrollmentRecord", 5);
}

std::expected<EnrollmentRecord, std::string> read_enrollment_record(std::string_view text) {
    return read_record<EnrollmentRecord>(text, "EnrollmentRecord", 5);
}

}  // namespace vyn::store
