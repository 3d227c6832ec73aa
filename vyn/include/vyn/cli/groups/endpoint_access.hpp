// The endpoint access group, mounted as `vyn endpoint access`: edits of one
// endpoint's access rule chain (allow, deny, remove, revoke, open). Each
// subcommand's record with its field table, and the group's table.
#pragma once

#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// `endpoint` is always the endpoint whose chain is edited; `node` is the
// positional node of allow/revoke, `subject_node` the subject of --node.
// Values are kept as typed: surface names, node keys and the origin class
// are checked by the handler.
namespace endpoint_access_action {
// The fields of deny and remove: the endpoint, the subject and the surfaces.
struct RuleFields {
    std::string endpoint;
    std::optional<std::string> surfaces;
    std::optional<std::string> subject_endpoint;
    std::optional<std::string> subject_node;
    std::optional<std::string> any_of;
    std::optional<std::string> origin;
    bool admit_node = false;
    static constexpr auto fields() {
        return std::tuple{
            field("endpoint", &RuleFields::endpoint),
            field("surfaces", &RuleFields::surfaces),
            field("subject_endpoint", &RuleFields::subject_endpoint),
            field("subject_node", &RuleFields::subject_node),
            field("any_of", &RuleFields::any_of),
            field("origin", &RuleFields::origin),
            field("admit_node", &RuleFields::admit_node),
        };
    }
    bool operator==(const RuleFields&) const = default;
};
// The rule fields with allow's own positional node second, in the order
// of the definition.
struct Allow {
    std::string endpoint;
    std::optional<std::string> node;
    std::optional<std::string> surfaces;
    std::optional<std::string> subject_endpoint;
    std::optional<std::string> subject_node;
    std::optional<std::string> any_of;
    std::optional<std::string> origin;
    bool admit_node = false;
    static constexpr auto fields() {
        return std::tuple{
            field("endpoint", &Allow::endpoint),
            field("node", &Allow::node),
            field("surfaces", &Allow::surfaces),
            field("subject_endpoint", &Allow::subject_endpoint),
            field("subject_node", &Allow::subject_node),
            field("any_of", &Allow::any_of),
            field("origin", &Allow::origin),
            field("admit_node", &Allow::admit_node),
        };
    }
    bool operator==(const Allow&) const = default;
};
struct Deny : RuleFields {
    bool operator==(const Deny&) const = default;
};
struct Remove : RuleFields {
    bool operator==(const Remove&) const = default;
};
struct Revoke {
    std::string endpoint;
    std::string node;
    static constexpr auto fields() {
        return std::tuple{
            field("endpoint", &Revoke::endpoint),
            field("node", &Revoke::node),
        };
    }
    bool operator==(const Revoke&) const = default;
};
struct Open {
    std::string endpoint;
    static constexpr auto fields() { return std::tuple{field("endpoint", &Open::endpoint)}; }
    bool operator==(const Open&) const = default;
};

// Definitions beside their handlers (handlers/endpoint/).
void define_allow(Command&);
void define_deny(Command&);
void define_remove(Command&);
void define_revoke(Command&);
void define_open(Command&);

// handlers/endpoint/access_verbs.cpp
int handle_allow(const Allow&, const Invocation&);
int handle_deny(const Deny&, const Invocation&);
int handle_remove(const Remove&, const Invocation&);
int handle_revoke(const Revoke&, const Invocation&);
int handle_open(const Open&, const Invocation&);

inline constexpr CommandTable table{
    row<Allow>("allow", define_allow, handle_allow),     row<Deny>("deny", define_deny, handle_deny),
    row<Remove>("remove", define_remove, handle_remove), row<Revoke>("revoke", define_revoke, handle_revoke),
    row<Open>("open", define_open, handle_open),
};
}  // namespace endpoint_access_action

using EndpointAccessAction = RecordOf<endpoint_access_action::table>;

// The record of the action chosen under `vyn endpoint access`.
std::expected<EndpointAccessAction, ParseError> endpoint_access_record_from_matches(Matches&);

}  // namespace vyn::cli
