/*
 * Carries seals and enrollments as tagged NDJSON records, and gathers those of one subnet into a
 * single push payload. The value codecs hand each record's body to the store's own JSON functions,
 * so the wire and the store share one form. seal_push_payload filters by subnet, wraps each match
 * in the tagged union and appends its encoded line.
 */
#include "vyn/net/sealmsg/seal_wire.hpp"

#include <array>

#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/proto/endpoint_id.hpp"

namespace vyn::proto {

// The carried records in the seal store's own JSON form, both ways.
template <>
struct ValueCodec<store::SealRecord> {
    static void write(Json& out, const store::SealRecord& seal) { out = store::seal_record_json(seal); }
    template <class J>
    static std::expected<store::SealRecord, RecordError> read(const J& in) {
        // The input may be another JSON type, so it is converted to ordered_json before the
        // store's parser sees it; a parse error comes back as an invalid-record error with the
        // store's message.
        auto seal = store::seal_record_from_json(nlohmann::ordered_json(in));
        if (!seal) return std::unexpected(RecordError::invalid(std::move(seal.error())));
        return std::move(*seal);
    }
};

template <>
struct ValueCodec<store::EnrollmentRecord> {
    static void write(Json& out, const store::EnrollmentRecord& enrollment) {
        out = store::enrollment_record_json(enrollment);
    }
    template <class J>
    static std::expected<store::EnrollmentRecord, RecordError> read(const J& in) {
        auto enrollment = store::enrollment_record_from_json(nlohmann::ordered_json(in));
        if (!enrollment) return std::unexpected(RecordError::invalid(std::move(enrollment.error())));
        return std::move(*enrollment);
    }
};

template <>
struct Codec<net::sealmsg::Seal> {
    static constexpr auto fields = std::tuple{field("record", &net::sealmsg::Seal::record, always, required)};
};

template <>
struct Codec<net::sealmsg::SealEnrollment> {
    static constexpr auto fields =
        std::tuple{field("record", &net::sealmsg::SealEnrollment::record, always, required)};
};

template <>
struct TaggedUnion<net::sealmsg::SealWireRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::sealmsg::SealWireRecord>(
        kind<net::sealmsg::Seal>("seal"), kind<net::sealmsg::SealEnrollment>("seal_enrollment"));
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::sealmsg::SealWireRecord);

namespace vyn::net::sealmsg {

// A seal's subnet comes from its minter's qualified address; nullopt when that address does not
// parse.
std::optional<std::string> seal_minter_subnet(const store::SealRecord& seal) {
    auto addr = proto::parse_qualified_addr(seal.minter);
    if (!addr) return std::nullopt;
    return std::move(addr->subnet);
}

// Seals come first, then enrollments, each in input order. For subnet "a", with seals minted in
// "a" and "b" and one enrollment in "a", the payload holds one seal and one enrollment.
std::optional<std::string> seal_push_payload(std::span<const store::SealRecord> seals,
                                             std::span<const store::EnrollmentRecord> enrollments,
                                             std::string_view subnet) {
    std::string out;
    // An empty optional never equals a string_view, so a seal whose minter does not parse is
    // skipped for every subnet, even an empty one.
    for (const auto& seal : seals)
        if (seal_minter_subnet(seal) == subnet) out += wire::ndjson_encode_line(SealWireRecord{Seal{seal}});
    for (const auto& enrollment : enrollments)
        if (enrollment.subnet == subnet)
            out += wire::ndjson_encode_line(SealWireRecord{SealEnrollment{enrollment}});
    // No match gives nullopt rather than an empty payload, so a returned string always has
    // content.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace vyn::net::sealmsg
