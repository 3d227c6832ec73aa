/*
 * Gives notification rows their NDJSON form and joins a batch of them into one push payload. A row
 * keeps the store's own JSON shape, nested under "row" in a record whose "kind" tag is also "row".
 */
#include "vyn/net/notif/notif_record.hpp"

#include <algorithm>
#include <array>

#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/store/notif/notif_json.hpp"

namespace vyn::proto {

// The row in the store's own JSON form, both ways.
template <>
struct ValueCodec<store::NotifRow> {
    static void write(Json& out, const store::NotifRow& row) { out = store::notif_row_json(row); }
    template <class J>
    static std::expected<store::NotifRow, RecordError> read(const J& in) {
        // The store's parser is handed an ordered_json, so input of another JSON type is converted
        // first. Its error text becomes the RecordError.
        auto row = store::notif_row_from_json(nlohmann::ordered_json(in));
        if (!row) return std::unexpected(RecordError::invalid(std::move(row.error())));
        return std::move(*row);
    }
};

template <>
struct Codec<net::notif::Row> {
    static constexpr auto fields = std::tuple{field("row", &net::notif::Row::row, always, required)};
};

template <>
struct TaggedUnion<net::notif::NotifRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::notif::NotifRecord>(kind<net::notif::Row>("row"));
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::notif::NotifRecord);

namespace vyn::net::notif {

std::optional<std::string> notif_push_payload(std::vector<store::NotifRow> rows) {
    // Node-scoped rows stay out of the payload; a batch of nothing else yields nullopt.
    std::erase_if(rows, [](const store::NotifRow& row) { return row.scope == store::NotifScope::Node; });
    std::sort(rows.begin(), rows.end(), [](const store::NotifRow& a, const store::NotifRow& b) {
        // Oldest first, ties broken by id: times 5, 3, 5 put the 3 first, then the two 5s by
        // notif_id.
        if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
        return a.notif_id < b.notif_id;
    });
    std::string out;
    for (auto& row : rows)
        out += wire::ndjson_encode_line(NotifRecord{Row{std::move(row)}});
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace vyn::net::notif
