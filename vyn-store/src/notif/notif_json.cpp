// The JSON form of a notification row.
#include "vyn/store/notif/notif_json.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/strict_json.hpp"

template <>
struct vyn::proto::EnumWords<vyn::store::NotifScope> {
    using S = vyn::store::NotifScope;
    static constexpr std::array words{
        std::pair{S::Subnet, std::string_view("subnet")},
        std::pair{S::Node, std::string_view("node")},
    };
};

// This specialization must stay above the functions below, whose encode and decode calls
// instantiate it.
template <>
struct vyn::proto::Codec<vyn::store::NotifRow> {
    using R = vyn::store::NotifRow;
    using S = vyn::store::NotifScope;
    // The order matters as well as the names, since a row may also come as an array. A subnet
    // scope is left out when writing and filled in when reading, so it survives the round trip.
    static constexpr auto fields = std::tuple{
        field("notif_id", &R::notif_id, always, required),
        field("subnet", &R::subnet, always, required),
        field("kind", &R::kind, always, required),
        field("from_id", &R::from_id, always, required),
        field("to_id", &R::to_id, omitted, default_none),
        field("body", &R::body, always, required),
        field("created_ms", &R::created_ms, always, required),
        field("dismissed", &R::dismissed, always, required),
        field("seen", &R::seen, always, required),
        field("last_surfaced_ms", &R::last_surfaced_ms, always, required),
        field("scope", &R::scope, omitted_when(S::Subnet), default_value(S::Subnet)),
        field("coalesce_key", &R::coalesce_key, omitted, default_none),
        field("expires_ms", &R::expires_ms, omitted, default_none),
    };
};

namespace vyn::store {

namespace {

// Counts the table's fields from notif_id on, with to_id as the fifth; the three after
// last_surfaced_ms have defaults and may be absent.
constexpr std::size_t array_min_values = 10;  // through last_surfaced_ms

}  // namespace

Json notif_row_json(const NotifRow& row) {
    return proto::encode_record(row);
}

std::string notif_row_text(const NotifRow& row) {
    return notif_row_json(row).dump();
}

std::expected<NotifRow, std::string> notif_row_from_json(const Json& value) {
    static const auto names = record_field_names<NotifRow>();
    if (!value.is_object() && !value.is_array())
        return std::unexpected(std::string("invalid type: expected struct NotifRow"));
    // Brings the array form to an object, so that one decoder serves both.
    auto object = array_as_record(value, names, array_min_values);
    if (!object)
        return std::unexpected(fmt::format("invalid length {}, expected struct NotifRow with {} elements",
                                           value.size(), names.size()));
    auto row = proto::decode_record<NotifRow>(*object);
    if (!row) return std::unexpected("struct NotifRow: " + row.error().text());
    // Sorting comes first because unique drops only adjacent repeats: b, a, b becomes a, b.
    // Merging a peer's row runs set_union over the stored list, which needs it sorted.
    std::sort(row->seen.begin(), row->seen.end());
    row->seen.erase(std::unique(row->seen.begin(), row->seen.end()), row->seen.end());
    return std::move(*row);
}

std::expected<NotifRow, std::string> read_notif_row(std::string_view text) {
    auto doc = parse_stored_json(text);
    // Text that is not valid JSON gets the same "struct NotifRow" prefix as a field that fails to
    // decode.
    if (!doc) return std::unexpected("struct NotifRow: " + doc.error().text());
    return notif_row_from_json(*doc);
}

}  // namespace vyn::store
