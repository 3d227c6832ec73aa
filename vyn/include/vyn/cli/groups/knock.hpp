// The knock command group: the subcommands mounted under `vyn knock` (ask
// for access, answer the asks, mint and redeem invite codes), their records,
// field tables, and the group's table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// Every text is kept as typed: `surfaces` stays the raw comma list or "ALL";
// splitting it and checking the names are the handler's.
namespace knock_action {
struct Send {
    std::string target;
    std::optional<std::string> surfaces;
    std::optional<std::string> for_endpoint;
    bool send_only = false;
    bool send_receive = false;
    static constexpr auto fields() {
        return std::tuple{
            field("target", &Send::target),
            field("surfaces", &Send::surfaces),
            field("for_endpoint", &Send::for_endpoint),
            field("send_only", &Send::send_only),
            field("send_receive", &Send::send_receive),
        };
    }
    bool operator==(const Send&) const = default;
};
struct List {
    std::optional<std::string> for_endpoint;  // the argument `for`
    bool json = false;
    static constexpr auto fields() {
        return std::tuple{
            field("for", &List::for_endpoint),
            field("json", &List::json),
        };
    }
    bool operator==(const List&) const = default;
};
struct Approve {
    std::string id;
    std::optional<std::string> surfaces;
    bool approve_requested = false;
    bool admit_node = false;
    std::optional<std::string> monic;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Approve::id),
            field("surfaces", &Approve::surfaces),
            field("approve_requested", &Approve::approve_requested),
            field("admit_node", &Approve::admit_node),
            field("monic", &Approve::monic),
        };
    }
    bool operator==(const Approve&) const = default;
};
struct Deny {
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Deny::id)}; }
    bool operator==(const Deny&) const = default;
};
struct NewCode {
    std::optional<std::string> surfaces;
    bool for_node = false;
    bool admit_node = false;
    std::vector<std::string> subnet;  // every --subnet value, split at ",", in order
    std::optional<std::string> monic;
    static constexpr auto fields() {
        return std::tuple{
            field("surfaces", &NewCode::surfaces),     field("for_node", &NewCode::for_node),
            field("admit_node", &NewCode::admit_node), field("subnet", &NewCode::subnet),
            field("monic", &NewCode::monic),
        };
    }
    bool operator==(const NewCode&) const = default;
};
struct Redeem {
    std::string code;
    bool send_only = false;
    bool send_receive = false;
    static constexpr auto fields() {
        return std::tuple{
            field("code", &Redeem::code),
            field("send_only", &Redeem::send_only),
            field("send_receive", &Redeem::send_receive),
        };
    }
    bool operator==(const Redeem&) const = default;
};

// Definitions beside their handlers (handlers/knock/).
void define_send(Command&);
void define_list(Command&);
void define_approve(Command&);
void define_deny(Command&);
void define_new_code(Command&);
void define_redeem(Command&);

// handlers/knock/entry.cpp: a send and a redemption must state which way
// reach runs (knock_directionality) before anything else happens.
int handle_send(const Send&, const Invocation&);
int handle_redeem(const Redeem&, const Invocation&);
// handlers/knock/list.cpp, deny.cpp, approve.cpp, new_code.cpp.
int handle_list(const List&, const Invocation&);
int handle_deny(const Deny&, const Invocation&);
int handle_approve(const Approve&, const Invocation&);
int handle_new_code(const NewCode&, const Invocation&);

inline constexpr CommandTable table{
    row<Send>("send", define_send, handle_send),
    row<List>("list", define_list, handle_list),
    row<Approve>("approve", define_approve, handle_approve),
    row<Deny>("deny", define_deny, handle_deny),
    row<NewCode>("new-code", define_new_code, handle_new_code),
    row<Redeem>("redeem", define_redeem, handle_redeem),
};
}  // namespace knock_action

// The chosen knock subcommand, one alternative per subcommand.
using KnockAction = RecordOf<knock_action::table>;

// The record of the subcommand chosen under `vyn knock`.
std::expected<KnockAction, ParseError> knock_record_from_matches(Matches&);

namespace command {
// `vyn knock`; bare, `knock <target>` sends the request.
struct Knock {
    std::optional<KnockAction> action;
    std::optional<std::string> target;
    std::optional<std::string> surfaces;
    std::optional<std::string> for_endpoint;
    bool send_only = false;
    bool send_receive = false;
    static constexpr auto fields() {
        return std::tuple{
            subgroup(&Knock::action, knock_action::table), field("target", &Knock::target),
            field("surfaces", &Knock::surfaces),           field("for_endpoint", &Knock::for_endpoint),
            field("send_only", &Knock::send_only),         field("send_receive", &Knock::send_receive),
        };
    }
};
void define_knock(Command&);
// handlers/knock/entry.cpp: knock_args_resolve, then knock_command; a
// refusal of the arguments is one line on standard error and exit 1.
int handle_knock(const Knock&, const Invocation&);
}  // namespace command

// The word of a knock subcommand: "send", "list", ..., "new-code", "redeem".
std::string_view knock_subcommand_word(const KnockAction&);

// The subcommand a parsed `vyn knock` stands for: a bare `vyn knock <target>`
// is a send; no subcommand and no target, or a subcommand with any argument
// of the bare form, is the refusal text (KNOCK_NO_TARGET,
// KNOCK_BARE_ARGS_WITH_SUBCOMMAND).
std::expected<KnockAction, std::string> knock_args_resolve(const command::Knock&);

// Runs one knock subcommand; its handler's exit code.
int knock_command(const KnockAction&, const Invocation&);

// Exactly one of --send-only and --send-receive: whether reach runs both ways
// (true for --send-receive), else the refusal naming `vyn knock <verb>`
// (KNOCK_DIRECTIONALITY_UNSTATED or KNOCK_DIRECTIONALITY_BOTH). There is no
// default: opening one's own side is never assumed.
std::expected<bool, std::string> knock_directionality(std::string_view verb, bool send_only,
                                                      bool send_receive);

}  // namespace vyn::cli
