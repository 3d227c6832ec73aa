// The subnet command group: this node's subnet memberships (status, create,
// pairing code, join, leave, prune, revoke, detach, attach, notify). Each
// subcommand's record with its field table, and the group's table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// Names, codes, node identities and bodies are free text for the handlers.
namespace subnet_action {
struct Status {
    std::optional<std::string> name;
    bool nodes = false;
    bool hints = false;  // on only for a bare `vyn subnet`
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Status::name),
            field("nodes", &Status::nodes),
        };
    }
    bool operator==(const Status&) const = default;
};
struct Create {
    std::string name;
    bool open = false;
    bool closed = false;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Create::name),
            field("open", &Create::open),
            field("closed", &Create::closed),
        };
    }
    bool operator==(const Create&) const = default;
};
struct ShowCode {
    std::optional<std::string> name;
    static constexpr auto fields() { return std::tuple{field("name", &ShowCode::name)}; }
    bool operator==(const ShowCode&) const = default;
};
struct Join {
    std::optional<std::string> name;
    std::optional<std::string> code;  // a secret: never shown in a parse error
    bool verbose = false;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Join::name),
            field("code", &Join::code),
            field("verbose", &Join::verbose),
        };
    }
    bool operator==(const Join&) const = default;
};
struct Leave {
    std::string name;
    static constexpr auto fields() { return std::tuple{field("name", &Leave::name)}; }
    bool operator==(const Leave&) const = default;
};
struct Prune {
    std::string node;
    static constexpr auto fields() { return std::tuple{field("node", &Prune::node)}; }
    bool operator==(const Prune&) const = default;
};
struct Revoke {
    std::vector<std::string> nodes;  // at least one
    bool force_rotate_seed = false;
    static constexpr auto fields() {
        return std::tuple{
            field("nodes", &Revoke::nodes),
            field("force_rotate_seed", &Revoke::force_rotate_seed),
        };
    }
    bool operator==(const Revoke&) const = default;
};
struct Detach {
    std::string name;
    bool save = false;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Detach::name),
            field("save", &Detach::save),
        };
    }
    bool operator==(const Detach&) const = default;
};
struct Attach {
    std::string name;
    bool save = false;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Attach::name),
            field("save", &Attach::save),
        };
    }
    bool operator==(const Attach&) const = default;
};
struct Notify {
    std::optional<std::string> body;
    std::optional<std::string> target;
    std::optional<std::string> from;
    static constexpr auto fields() {
        return std::tuple{
            field("body", &Notify::body),
            field("target", &Notify::target),
            field("from", &Notify::from),
        };
    }
    bool operator==(const Notify&) const = default;
};

// Definitions beside their handlers (handlers/subnet/).
void define_status(Command&);
void define_create(Command&);
void define_show_code(Command&);
void define_join(Command&);
void define_leave(Command&);
void define_prune(Command&);
void define_revoke(Command&);
void define_detach(Command&);
void define_attach(Command&);
void define_notify(Command&);

// handlers/subnet/
int handle_status(const Status&, const Invocation&);
int handle_create(const Create&, const Invocation&);
int handle_show_code(const ShowCode&, const Invocation&);
int handle_join(const Join&, const Invocation&);
int handle_leave(const Leave&, const Invocation&);
int handle_prune(const Prune&, const Invocation&);
int handle_revoke(const Revoke&, const Invocation&);
int handle_detach(const Detach&, const Invocation&);
int handle_attach(const Attach&, const Invocation&);
int handle_notify(const Notify&, const Invocation&);

inline constexpr CommandTable table{
    row<Status>("status", define_status, handle_status),
    row<Create>("create", define_create, handle_create),
    row<ShowCode>("show-code", define_show_code, handle_show_code),
    row<Join>("join", define_join, handle_join),
    row<Leave>("leave", define_leave, handle_leave),
    row<Prune>("prune", define_prune, handle_prune),
    row<Revoke>("revoke", define_revoke, handle_revoke),
    row<Detach>("detach", define_detach, handle_detach),
    row<Attach>("attach", define_attach, handle_attach),
    row<Notify>("notify", define_notify, handle_notify),
};
}  // namespace subnet_action

using SubnetAction = RecordOf<subnet_action::table>;

// Bare `vyn subnet`: the status view with its hints.
inline SubnetAction subnet_bare_action() {
    return subnet_action::Status{std::nullopt, false, true};
}

// The record of the subcommand chosen under `vyn subnet`.
std::expected<SubnetAction, ParseError> subnet_record_from_matches(Matches&);

namespace command {
// `vyn subnet`; bare, the membership status view.
struct Subnet {
    std::optional<SubnetAction> action;
    static constexpr auto fields() { return std::tuple{subgroup(&Subnet::action, subnet_action::table)}; }
};
void define_subnet(Command&);
}  // namespace command

}  // namespace vyn::cli
