// Field tables of the access views' records, and the array form of the
// access store's own rows.
#include "vyn/cli/groups/endpoint_access_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::proto {

template <>
struct Codec<cli::AccessTargetJson> {
    using R = cli::AccessTargetJson;
    static constexpr auto fields = std::tuple{
        codec::field("endpoint", &R::endpoint),
        codec::field("locked", &R::locked, codec::always),
        codec::field("open_by_surface_default", &R::open_by_surface_default, codec::always),
        codec::field("entities", &R::entities, codec::always),
    };
};

template <>
struct Codec<cli::AccessRosterJson> {
    using R = cli::AccessRosterJson;
    static constexpr auto fields = std::tuple{
        codec::field("targets", &R::targets, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

VYN_CLI_JSON_DOCUMENT(AccessTargetJson)
VYN_CLI_JSON_VIEW(AccessRosterJson)

JsonDoc json_view_rows(const std::vector<JsonDoc>& rows) {
    JsonDoc doc = JsonDoc::array();
    for (const auto& row : rows)
        doc.push_back(row);
    return doc;
}

int print_json_rows(const std::vector<JsonDoc>& rows) {
    return print_json_document(json_view_rows(rows));
}

}  // namespace vyn::cli
