// Field tables of the grant list's view records.
#include "vyn/cli/groups/grant_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::proto {

// Maps the grant list and its rows to JSON keys through two Codec tables, declared before the
// macro lines that use the records.
template <>
struct Codec<cli::GrantJson> {
    using R = cli::GrantJson;
    // A grant without a qualifier prints qualifier as null, so the key is there for scripts either
    // way.
    static constexpr auto fields = std::tuple{
        codec::field("capability", &R::capability),
        codec::field("agent", &R::agent),
        codec::field("node", &R::node),
        codec::field("qualifier", &R::qualifier, codec::always),
    };
};

template <>
struct Codec<cli::GrantListJson> {
    using R = cli::GrantListJson;
    static constexpr auto fields = std::tuple{
        codec::field("grants", &R::grants, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

VYN_CLI_JSON_DOCUMENT(GrantJson)
VYN_CLI_JSON_VIEW(GrantListJson)

}  // namespace vyn::cli
