// Field tables of the endpoint listing's and `endpoint role`'s view records:
// `always` where an absent value prints null, `omitted` where it leaves no key.
#include "vyn/cli/groups/endpoint_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::proto {

// Maps seven view records to JSON. Each Codec specialization pairs key strings with member
// pointers in one static constexpr tuple, so a key's spelling and its rule for an absent value are
// set in one place per record. The tables stand above the macro lines in vyn::cli because a
// specialization has to be declared before any use that would instantiate it. Renaming a key
// changes what scripts read, while renaming a member breaks the build here.
template <>
struct Codec<cli::SelfPinJson> {
    using R = cli::SelfPinJson;
    // ready, alive and unbound keep their keys when absent, so a reader can tell an unknown value
    // (null) from a false one. The last four entries are different: a pin without a drop_dir
    // prints no drop_dir key at all, so readers must test for the key.
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id),
        codec::field("status", &R::status, codec::always),
        codec::field("ready", &R::ready, codec::always),
        codec::field("alive", &R::alive, codec::always),
        codec::field("unbound", &R::unbound, codec::always),
        codec::field("description", &R::description, codec::always),
        codec::field("psyche_host_error", &R::psyche_host_error, codec::always),
        codec::field("psyche_role_absent", &R::psyche_role_absent, codec::omitted),
        codec::field("translation_fault", &R::translation_fault, codec::omitted),
        codec::field("host_error", &R::host_error, codec::omitted),
        codec::field("drop_dir", &R::drop_dir, codec::omitted),
    };
};

template <>
struct Codec<cli::LocalPerchJson> {
    using R = cli::LocalPerchJson;
    // held_by_line_since_ms and held_by_line are omitted independently; the table does not tie one
    // to the other.
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id),
        codec::field("state", &R::state),
        codec::field("address", &R::address, codec::always),
        codec::field("ready", &R::ready, codec::always),
        codec::field("alive", &R::alive, codec::always),
        codec::field("unbound", &R::unbound, codec::always),
        codec::field("project", &R::project, codec::omitted),
        codec::field("activity", &R::activity, codec::omitted),
        codec::field("host_error", &R::host_error, codec::omitted),
        codec::field("drop_dir", &R::drop_dir, codec::omitted),
        codec::field("translation_fault", &R::translation_fault, codec::omitted),
        codec::field("held_by_line_since_ms", &R::held_by_line_since_ms, codec::omitted),
        codec::field("held_by_line", &R::held_by_line, codec::omitted),
    };
};

template <>
struct Codec<cli::EndpointRowJson> {
    using R = cli::EndpointRowJson;
    // A row without a label still prints node_label as null, but a row without a project has no
    // project key.
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id),
        codec::field("node", &R::node),
        codec::field("node_label", &R::node_label, codec::always),
        codec::field("status", &R::status),
        codec::field("resources", &R::resources, codec::always),
        codec::field("endpoint_type", &R::endpoint_type, codec::omitted),
        codec::field("project", &R::project, codec::omitted),
    };
};

template <>
struct Codec<cli::SubnetGroupJson> {
    using R = cli::SubnetGroupJson;
    static constexpr auto fields = std::tuple{
        codec::field("name", &R::name),
        codec::field("endpoints", &R::endpoints, codec::always),
    };
};

template <>
struct Codec<cli::UnlistedRowJson> {
    using R = cli::UnlistedRowJson;
    // No entry here is marked omitted: an absent node or presence prints as null.
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id),
        codec::field("node", &R::node, codec::always),
        codec::field("provenance", &R::provenance),
        codec::field("state", &R::state),
        codec::field("evidence", &R::evidence),
        codec::field("presence", &R::presence, codec::always),
    };
};

template <>
struct Codec<cli::EndpointListJson> {
    using R = cli::EndpointListJson;
    // The four sections keep their keys even when absent, so a script can look up self or unlisted
    // without first testing for it.
    static constexpr auto fields = std::tuple{
        codec::field("self", &R::self, codec::always),
        codec::field("subnets", &R::subnets, codec::always),
        codec::field("local", &R::local, codec::always),
        codec::field("unlisted", &R::unlisted, codec::always),
    };
};

template <>
struct Codec<cli::RoleJson> {
    using R = cli::RoleJson;
    // An absent role prints as null beside the id, so having no role is still an explicit answer.
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id),
        codec::field("role", &R::role, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

VYN_CLI_JSON_DOCUMENT(SelfPinJson)
VYN_CLI_JSON_DOCUMENT(LocalPerchJson)
VYN_CLI_JSON_DOCUMENT(EndpointRowJson)
VYN_CLI_JSON_DOCUMENT(SubnetGroupJson)
VYN_CLI_JSON_DOCUMENT(UnlistedRowJson)
VYN_CLI_JSON_VIEW(EndpointListJson)
VYN_CLI_JSON_VIEW(RoleJson)

}  // namespace vyn::cli
