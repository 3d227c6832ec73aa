// The description group, mounted as `vyn endpoint description`: the
// endpoint's service-description blurb (set, show). Each action's record,
// field table, and the group's table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// The actions of `vyn endpoint description`: the endpoint's blurb.
namespace description_action {
struct Set {
    std::string text;  // the empty text clears the blurb
    std::optional<std::string> id;
    static constexpr auto fields() { return std::tuple{field("text", &Set::text), field("id", &Set::id)}; }
    bool operator==(const Set&) const = default;
};
struct Show {
    std::optional<std::string> id;
    static constexpr auto fields() { return std::tuple{field("id", &Show::id)}; }
    bool operator==(const Show&) const = default;
};

// Definitions beside their handlers (handlers/endpoint/).
void define_set(Command&);
void define_show(Command&);
// handlers/endpoint/description.cpp
int handle_set(const Set&, const Invocation&);
int handle_show(const Show&, const Invocation&);

inline constexpr CommandTable table{
    row<Set>("set", define_set, handle_set),
    row<Show>("show", define_show, handle_show),
};
}  // namespace description_action

using DescriptionAction = RecordOf<description_action::table>;
using DescriptionCmd = DescriptionAction;

// Bare `vyn endpoint description`: the caller's own blurb shown.
inline DescriptionAction description_bare_action() {
    return description_action::Show{};
}

// Adds `set` and `show` to the `description` command.
void add_description_actions(Command&);
// True exactly for "set" and "show", byte for byte.
bool is_description_action(std::string_view name);
// The action chosen under `vyn endpoint description`.
std::expected<DescriptionCmd, ParseError> match_description_verb(Matches&);

}  // namespace vyn::cli
