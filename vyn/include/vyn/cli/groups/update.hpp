// The update command group: the explicit steps of self-update (apply a
// staged release, fetch one, update release-shipped adapters), their records,
// field tables, and the group's table.
#pragma once

#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace update_action {
struct Apply {
    bool finish = false;
    static constexpr auto fields() { return std::tuple{field("finish", &Apply::finish)}; }
    bool operator==(const Apply&) const = default;
};
struct Fetch {
    std::optional<std::string> channel;
    std::optional<std::string> tag;
    bool apply = false;
    static constexpr auto fields() {
        return std::tuple{
            field("channel", &Fetch::channel),
            field("tag", &Fetch::tag),
            field("apply", &Fetch::apply),
        };
    }
    bool operator==(const Fetch&) const = default;
};
// Not the same record as `adapter update`, though it does the same work.
struct Adapters {
    std::optional<std::string> names;  // one comma-separated text, as typed
    bool allow_unsigned = false;
    static constexpr auto fields() {
        return std::tuple{
            field("names", &Adapters::names),
            field("allow-unsigned", &Adapters::allow_unsigned),
        };
    }
    bool operator==(const Adapters&) const = default;
};

// Definitions beside their handlers (handlers/update/).
void define_apply(Command&);
void define_fetch(Command&);
void define_adapters(Command&);
// handlers/update/
int handle_apply(const Apply&, const Invocation&);
int handle_fetch(const Fetch&, const Invocation&);
int handle_adapters(const Adapters&, const Invocation&);

inline constexpr CommandTable table{
    row<Apply>("apply", define_apply, handle_apply),
    row<Fetch>("fetch", define_fetch, handle_fetch),
    row<Adapters>("adapters", define_adapters, handle_adapters),
};
}  // namespace update_action

// The chosen update subcommand, one alternative per subcommand in order.
using UpdateAction = RecordOf<update_action::table>;

// The record of the subcommand chosen under `vyn update`.
std::expected<UpdateAction, ParseError> update_record_from_matches(Matches&);

namespace command {
// `vyn update`; bare, the whole node brought current.
struct Update {
    std::optional<UpdateAction> action;
    bool core_only = false;
    bool restart = false;
    static constexpr auto fields() {
        return std::tuple{
            subgroup(&Update::action, update_action::table),
            field("core_only", &Update::core_only),
            field("restart", &Update::restart),
        };
    }
};
void define_update(Command&);
// handlers/update/update.cpp: a subcommand, or bare the whole node brought current.
int handle_update(const Update&, const Invocation&);
}  // namespace command

}  // namespace vyn::cli
