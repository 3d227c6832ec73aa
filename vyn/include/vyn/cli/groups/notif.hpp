// The notif command group: the subcommands mounted under `vyn notif` (list
// and dismiss notifications), their records with their field tables, and the
// group's table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace notif_action {
struct List {
    std::optional<std::string> subnet;
    static constexpr auto fields() { return std::tuple{field("subnet", &List::subnet)}; }
    bool operator==(const List&) const = default;
};
struct Dismiss {
    std::string notif_id;
    static constexpr auto fields() { return std::tuple{field("notif_id", &Dismiss::notif_id)}; }
    bool operator==(const Dismiss&) const = default;
};

// Definitions beside their handlers (handlers/notif/).
void define_list(Command&);
void define_dismiss(Command&);

// handlers/notif/list.cpp: the notifications of this node's subnets, or of
// the one named, with their state; text or the --json view.
int handle_list(const List&, const Invocation&);
// handlers/notif/dismiss.cpp: "DISMISSED:<id>" and 0 when it was active; an
// unknown or already dismissed id, or a store failure, is one line and 1.
int handle_dismiss(const Dismiss&, const Invocation&);
// The same on the store of the given home.
int notif_dismiss_in(const std::filesystem::path& home, std::string_view notif_id);

inline constexpr CommandTable table{
    row<List>("list", define_list, handle_list),
    row<Dismiss>("dismiss", define_dismiss, handle_dismiss),
};
}  // namespace notif_action

// The chosen notif subcommand, one alternative per subcommand.
using NotifAction = RecordOf<notif_action::table>;

// The record of the subcommand chosen under `vyn notif`.
std::expected<NotifAction, ParseError> notif_record_from_matches(Matches&);

namespace command {
struct Notif {
    NotifAction action;
    static constexpr auto fields() { return std::tuple{subgroup(&Notif::action, notif_action::table)}; }
};
void define_notif(Command&);
}  // namespace command

}  // namespace vyn::cli
