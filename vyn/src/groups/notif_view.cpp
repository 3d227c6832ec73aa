// Field tables of `notif list`'s view records, and a notification's state word.
#include "vyn/cli/groups/notif_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::proto {

template <>
struct Codec<cli::NotifJson> {
    using R = cli::NotifJson;
    static constexpr auto fields = std::tuple{
        codec::field("notif_id", &R::notif_id), codec::field("subnet", &R::subnet),
        codec::field("kind", &R::kind),         codec::field("state", &R::state),
        codec::field("from_id", &R::from_id),   codec::field("head", &R::head),
    };
};

template <>
struct Codec<cli::NotifListJson> {
    using R = cli::NotifListJson;
    static constexpr auto fields = std::tuple{
        codec::field("notifs", &R::notifs, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

std::string notif_state_word(bool dismissed, std::size_t seen_count) {
    if (dismissed) return "dismissed";
    if (seen_count == 0) return "fresh";
    return "seen:" + std::to_string(seen_count);
}

std::string_view notif_head(std::string_view body) {
    const auto end = body.find('\n');
    if (end == std::string_view::npos) return body;
    std::string_view head = body.substr(0, end);
    // A body written with CRLF line ends keeps no stray carriage return.
    if (head.ends_with('\r')) head.remove_suffix(1);
    return head;
}

NotifJson notif_json(const store::NotifRow& row) {
    return {row.notif_id, row.subnet,
            row.kind,     notif_state_word(row.dismissed, row.seen.size()),
            row.from_id,  std::string(notif_head(row.body))};
}

VYN_CLI_JSON_DOCUMENT(NotifJson)
VYN_CLI_JSON_VIEW(NotifListJson)

}  // namespace vyn::cli
