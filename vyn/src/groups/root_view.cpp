// Field tables of `whoami`'s and `how-to`'s view records.
#include "vyn/cli/groups/root_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::proto {

template <>
struct Codec<cli::WhoamiJson> {
    using R = cli::WhoamiJson;
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id, codec::always),
        codec::field("state", &R::state, codec::omitted),
        codec::field("ready", &R::ready, codec::omitted),
        codec::field("alive", &R::alive, codec::omitted),
        codec::field("unbound", &R::unbound, codec::omitted),
        codec::field("description", &R::description, codec::omitted),
    };
};

template <>
struct Codec<cli::HowToJson> {
    using R = cli::HowToJson;
    static constexpr auto fields = std::tuple{
        codec::field("topic", &R::topic, codec::always),
        codec::field("topics", &R::topics, codec::always),
        codec::field("body", &R::body),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

VYN_CLI_JSON_VIEW(WhoamiJson)
VYN_CLI_JSON_VIEW(HowToJson)

}  // namespace vyn::cli
