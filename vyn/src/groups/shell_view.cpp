// Field tables of `shell list`'s view records.
#include "vyn/cli/groups/shell_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::proto {

template <>
struct Codec<cli::ShellJson> {
    using R = cli::ShellJson;
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id),
        codec::field("alias", &R::alias, codec::always),
        codec::field("adapter", &R::adapter),
        codec::field("status", &R::status),
    };
};

template <>
struct Codec<cli::ShellListJson> {
    using R = cli::ShellListJson;
    static constexpr auto fields = std::tuple{
        codec::field("owner", &R::owner),
        codec::field("shells", &R::shells, codec::always),
        codec::field("instantiable", &R::instantiable, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

VYN_CLI_JSON_DOCUMENT(ShellJson)
VYN_CLI_JSON_VIEW(ShellListJson)

}  // namespace vyn::cli
