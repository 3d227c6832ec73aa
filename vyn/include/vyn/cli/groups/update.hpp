// The update command group: the explicit steps of self-update (apply a
// staged release, fetch one, update release-shipped adapters) and the
// record of the chosen subcommand.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

namespace update_action {
struct Apply {
    bool finish = false;
    bool operator==(const Apply&) const = default;
};
struct Fetch {
    std::optional<std::string> channel;
    std::optional<std::string> tag;
    bool apply = false;
    bool operator==(const Fetch&) const = default;
};
// Not the same record as `adapter update`, though it does the same work.
struct Adapters {
    std::optional<std::string> names;  // one comma-separated text, as typed
    bool operator==(const Adapters&) const = default;
};
}  // namespace update_action

// The chosen update subcommand, one alternative per subcommand in order.
using UpdateAction = std::variant<update_action::Apply, update_action::Fetch, update_action::Adapters>;

// Adds apply, fetch and adapters to `cmd`; sets nothing on `cmd` itself.
Command& update_subcommands(Command& cmd);

// True exactly for "apply", "fetch" and "adapters".
bool is_update_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<UpdateAction, ParseError> update_action_from_matches(Matches& matches);

}  // namespace vyn::cli
