// The endpoint command group: the subcommands mounted under `vyn endpoint`,
// their records, definitions and readers, and the group's table. `access`
// mounts the endpoint access group, `monic` the monic group.
#pragma once

#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"
#include "vyn/cli/groups/endpoint_access.hpp"
#include "vyn/cli/groups/monic.hpp"

namespace vyn::cli {

namespace endpoint_action {
// `vyn endpoint access`: the roster (optionally scoped or drilled down), or
// a rule edit when `action` is present.
struct Access {
    std::optional<std::string> endpoint;
    std::optional<std::string> endpoint_rules;
    std::optional<std::string> node_rules;
    std::optional<std::string> subnet_rules;
    std::optional<EndpointAccessAction> action;
    bool operator==(const Access&) const = default;
};
// `vyn endpoint monic`: the listing when `action` is absent.
struct Monic {
    std::optional<MonicAction> action;
    bool operator==(const Monic&) const = default;
};

// groups/endpoint.cpp
void define_access(Command&);
void define_monic(Command&);
Access read_access(FieldReader&);
Monic read_monic(FieldReader&);

inline constexpr CommandTable table{
    row<Access>("access", define_access, read_access, run_group<endpoint_access_action::table>),
    row<Monic>("monic", define_monic, read_monic, run_group<monic_action::table>),
};
}  // namespace endpoint_action

// The chosen endpoint subcommand.
using EndpointAction = RecordOf<endpoint_action::table>;

namespace command {
// `vyn endpoint`; bare, the merged listing.
struct Endpoint {
    std::optional<EndpointAction> action;
};
void define_endpoint(Command&);
Endpoint read_endpoint(FieldReader&);
}  // namespace command

}  // namespace vyn::cli
