/*
 * Holds the result side of command-line parsing: how a parse error is worded and how a command's
 * reader takes values out of Matches. The take functions remove what they return, so a value is
 * normally read once, and they note each id asked for. That record lets check_declared and
 * check_all_taken compare the reader with the command's declaration, and a mismatch there throws
 * logic_error because it is a programming error, not a user's mistake.
 */
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

std::string ParseError::report() const {
    std::string out = fmt::format("error: {}\n", message);
    if (!suggestion.empty()) out += fmt::format("\n  tip: {}\n", suggestion);
    if (!usage.empty()) out += fmt::format("\nUsage: {}\n", usage);
    out += "\nFor more information, try '--help'.\n";
    return out;
}

// Usage and suggestion stay empty because no command path is known here; report() then leaves both
// sections out.
ParseError missing_argument_error(std::string_view id) {
    return ParseError{ParseError::Kind::MissingRequiredArgument,
                      fmt::format("the following required argument was not provided: {}", id),
                      {},
                      {}};
}

ParseError missing_subcommand_error() {
    return ParseError{
        ParseError::Kind::MissingSubcommand, "a subcommand is required but one was not provided", {}, {}};
}

ParseError invalid_subcommand_error(std::string_view name) {
    return ParseError{ParseError::Kind::InvalidSubcommand,
                      fmt::format("the subcommand '{}' wasn't recognized", name),
                      {},
                      {}};
}

void Matches::check_declared(std::string_view id) {
    // Without a declaration, as in a Matches that was not set up by the parser, any id may be
    // taken.
    if (!declared) return;
    taken_.emplace_back(id);
    if (std::ranges::find(declared->ids, id) != declared->ids.end()) return;
    throw std::logic_error(fmt::format("the reader of `{}` takes `{}`, which its definition does not declare",
                                       declared->command, id));
}

void Matches::check_all_taken() const {
    if (!declared) return;
    // Meant to run after the reader is done. It goes over entries, so it sees flags, which have an
    // entry from the start, and other arguments once they were given or defaulted.
    for (const auto& [id, entry] : entries)
        if (std::ranges::find(taken_, id) == taken_.end())
            throw std::logic_error(fmt::format(
                "the definition of `{}` declares `{}`, which its record's field table does not read",
                declared->command, id));
}

std::expected<bool, ParseError> Matches::take_flag(std::string_view id) {
    check_declared(id);
    auto it = entries.find(id);
    // An absent flag still has an entry and yields false; no entry means it was undeclared or
    // already taken, which is an error.
    if (it == entries.end()) return std::unexpected(missing_argument_error(id));
    bool value = it->second.explicit_;
    entries.erase(it);
    return value;
}

std::optional<std::string> Matches::take_value(std::string_view id) {
    check_declared(id);
    auto it = entries.find(id);
    if (it == entries.end() || it->second.values.empty()) return std::nullopt;
    // The first value is returned and any others go with the erased entry; take_values is the call
    // for repeatable arguments.
    std::string value = std::move(it->second.values.front());
    entries.erase(it);
    return value;
}

std::expected<std::string, ParseError> Matches::take_required(std::string_view id) {
    if (auto value = take_value(id)) return std::move(*value);
    return std::unexpected(missing_argument_error(id));
}

std::vector<std::string> Matches::take_values(std::string_view id) {
    check_declared(id);
    auto it = entries.find(id);
    if (it == entries.end()) return {};
    std::vector<std::string> values = std::move(it->second.values);
    entries.erase(it);
    return values;
}

// True for a flag that was not typed and for a filled-in default too; given() tells whether the
// user supplied it.
bool Matches::contains(std::string_view id) const {
    return entries.find(id) != entries.end();
}

bool Matches::given(std::string_view id) const {
    auto it = entries.find(id);
    return it != entries.end() && it->second.explicit_;
}

std::optional<std::string_view> Matches::subcommand_name() const {
    if (!chosen) return std::nullopt;
    // The view points into chosen_name, so it must not be used after take_subcommand().
    return chosen_name;
}

// The result stays owned by this object and is null when no subcommand was chosen.
Matches* Matches::subcommand_matches() {
    return chosen.get();
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
    if (!chosen) return std::nullopt;
    std::pair<std::string, Matches> out{std::move(chosen_name), std::move(*chosen)};
    // The moved-from child is dropped here, so a second call returns nothing, and pointers from
    // subcommand_matches() are dead.
    chosen.reset();
    chosen_name.clear();
    return out;
}

}  // namespace vyn::cli
