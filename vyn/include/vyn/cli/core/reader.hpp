// Shared by the command-group definitions.
//
// Each group lives in its own pair of files, `<group>_group.hpp/.cpp`:
//   - `<group>_subcommands(cmd)` adds the subcommands in their listed order,
//     each written like its table (positional("id").required().help("..."),
//     option("x").value_name("X"), flag("y").conflicts_with("z"), ...);
//   - the `<Group>Action` record has one alternative per subcommand;
//   - `<group>_action_from_matches` converts the chosen subcommand's result
//     (take_required / take_value / take_flag / take_values, in field order);
//   - the name test is true exactly for the subcommand names.
// The mounting top-level command (group_commands.cpp, messaging_commands.cpp)
// already calls `<group>_subcommands` and sets the shown help texts; the
// golden help pages in tests/golden/ are rewritten with VYN_UPDATE_GOLDEN=1
// and reviewed.
//
// Until a group's subcommands are defined it uses the conversion below: the
// group parses (its bare form, its help) but no command line chooses a
// subcommand of it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

template <class Action>
std::expected<Action, ParseError> action_of_undefined_group(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    return std::unexpected(invalid_subcommand_error(chosen->first));
}

// Reads the fields of one subcommand's record from its parse result, in
// field order; the first failure is kept and returned by done().
class ActionReader {
  public:
    explicit ActionReader(Matches& matches) : m_(matches) {}

    std::string text(std::string_view id) {
        auto v = m_.take_required(id);
        if (v) return std::move(*v);
        fail(std::move(v.error()));
        return {};
    }
    std::optional<std::string> optional_text(std::string_view id) { return m_.take_value(id); }
    std::optional<std::filesystem::path> optional_path(std::string_view id) {
        if (auto v = m_.take_value(id)) return std::filesystem::path(std::move(*v));
        return std::nullopt;
    }
    bool flag(std::string_view id) {
        auto v = m_.take_flag(id);
        if (v) return *v;
        fail(std::move(v.error()));
        return false;
    }
    std::vector<std::string> texts(std::string_view id) { return m_.take_values(id); }
    Matches& matches() { return m_; }

    template <class Action, class Variant>
    std::expected<Action, ParseError> done(Variant value) {
        if (error_) return std::unexpected(std::move(*error_));
        return Action(std::move(value));
    }
    void fail(ParseError e) {
        if (!error_) error_ = std::move(e);
    }

  private:
    Matches& m_;
    std::optional<ParseError> error_;
};

}  // namespace vyn::cli
