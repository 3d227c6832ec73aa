// The monic command group, mounted as `vyn endpoint monic`: an endpoint's
// own trigger-and-body notes (list, add, update, remove, clone) and the
// group's table: each subcommand's record with its field table.
#pragma once

#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// `triggers` keeps the raw JSON text; the handler parses it into matchers.
// The body is never an argument: the handler reads it from stdin.
namespace monic_action {
struct List {
    std::optional<std::string> owner;
    static constexpr auto fields() { return std::tuple{field("owner", &List::owner)}; }
    bool operator==(const List&) const = default;
};
struct Add {
    std::optional<std::string> target;
    std::optional<std::string> triggers;
    bool batch = false;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("target", &Add::target),
            field("triggers", &Add::triggers),
            field("batch", &Add::batch),
            field("owner", &Add::owner),
        };
    }
    bool operator==(const Add&) const = default;
};
struct Update {
    std::optional<std::string> target;
    std::optional<std::string> triggers;
    bool batch = false;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("target", &Update::target),
            field("triggers", &Update::triggers),
            field("batch", &Update::batch),
            field("owner", &Update::owner),
        };
    }
    bool operator==(const Update&) const = default;
};
struct Remove {
    std::string target;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("target", &Remove::target),
            field("owner", &Remove::owner),
        };
    }
    bool operator==(const Remove&) const = default;
};
struct Clone {
    std::optional<std::string> target;
    bool all = false;
    std::string from;
    std::optional<std::string> to;
    bool overwrite = false;
    static constexpr auto fields() {
        return std::tuple{
            field("target", &Clone::target),       field("all", &Clone::all),
            field("from", &Clone::from),           field("to", &Clone::to),
            field("overwrite", &Clone::overwrite),
        };
    }
    bool operator==(const Clone&) const = default;
};

// Definitions beside their handlers (handlers/endpoint/).
void define_list(Command&);
void define_add(Command&);
void define_update(Command&);
void define_remove(Command&);
void define_clone(Command&);

// handlers/endpoint/monic.cpp, monic_write.cpp
int handle_list(const List&, const Invocation&);
int handle_add(const Add&, const Invocation&);
int handle_update(const Update&, const Invocation&);
int handle_remove(const Remove&, const Invocation&);
int handle_clone(const Clone&, const Invocation&);

inline constexpr CommandTable table{
    row<List>("list", define_list, handle_list),         row<Add>("add", define_add, handle_add),
    row<Update>("update", define_update, handle_update), row<Remove>("remove", define_remove, handle_remove),
    row<Clone>("clone", define_clone, handle_clone),
};
}  // namespace monic_action

using MonicAction = RecordOf<monic_action::table>;

// Bare `vyn endpoint monic`: the listing, of the caller's own monics.
inline MonicAction monic_bare_action() {
    return monic_action::List{};
}

// The record of the action chosen under `vyn endpoint monic`.
std::expected<MonicAction, ParseError> monic_record_from_matches(Matches&);

}  // namespace vyn::cli
