// The grant command group: the subcommands mounted under `vyn grant` (record,
// remove and list consent grants), their records with their field tables,
// and the group's table.
#pragma once

#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace grant_action {
struct Add {
    std::string capability;
    std::string agent;
    std::optional<std::string> qualifier;
    static constexpr auto fields() {
        return std::tuple{
            field("capability", &Add::capability),
            field("agent", &Add::agent),
            field("qualifier", &Add::qualifier),
        };
    }
    bool operator==(const Add&) const = default;
};
struct Revoke {
    std::string capability;
    std::string agent;
    std::optional<std::string> qualifier;
    static constexpr auto fields() {
        return std::tuple{
            field("capability", &Revoke::capability),
            field("agent", &Revoke::agent),
            field("qualifier", &Revoke::qualifier),
        };
    }
    bool operator==(const Revoke&) const = default;
};
struct List {
    std::optional<std::string> agent;
    static constexpr auto fields() { return std::tuple{field("agent", &List::agent)}; }
    bool operator==(const List&) const = default;
};

// Definitions beside their handlers (handlers/grant/).
void define_add(Command&);
void define_revoke(Command&);
void define_list(Command&);

// handlers/grant/grant.cpp
int handle_add(const Add&, const Invocation&);
int handle_revoke(const Revoke&, const Invocation&);
int handle_list(const List&, const Invocation&);

inline constexpr CommandTable table{
    row<Add>("add", define_add, handle_add),
    row<Revoke>("revoke", define_revoke, handle_revoke),
    row<List>("list", define_list, handle_list),
};
}  // namespace grant_action

// The chosen grant subcommand, one alternative per subcommand.
using GrantAction = RecordOf<grant_action::table>;

// The record of the subcommand chosen under `vyn grant`.
std::expected<GrantAction, ParseError> grant_record_from_matches(Matches&);

namespace command {
struct Grant {
    GrantAction action;
    static constexpr auto fields() { return std::tuple{subgroup(&Grant::action, grant_action::table)}; }
};
void define_grant(Command&);
}  // namespace command

}  // namespace vyn::cli
