// Field table of `endpoint description show`'s view record.
#include "vyn/cli/groups/endpoint_description_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::proto {

template <>
struct Codec<cli::DescriptionJson> {
    using R = cli::DescriptionJson;
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id),
        codec::field("description", &R::description, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

VYN_CLI_JSON_VIEW(DescriptionJson)

}  // namespace vyn::cli
