// The declarative command tree: commands and their arguments, written as the
// command definitions list them. The parser (parser.hpp) reads this tree and
// the help renderer (help.hpp) shows it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/field_names.hpp"

namespace vyn::cli {

// Checks one typed value. Returns the value to store (normally the text as
// typed) or the message of the refusal, which the parser reports as a
// value-validation error of the argument.
using ValueParser = std::function<std::expected<std::string, std::string>(std::string_view)>;

enum class ArgKind { Flag, Option, Positional };

// One argument of a command. Built with flag(), option() or positional() and
// the chained setters, so that a definition reads like its table row:
//   option("json_payload").value_name("JSON").help("Attach ...")
struct Arg {
    std::string id;
    ArgKind kind = ArgKind::Flag;
    std::string long_name;        // without "--"; empty for a positional
    char short_name = 0;          // 0 when there is none
    std::string value_name_text;  // shown in usage and help
    std::vector<std::string> hidden_long_aliases;
    bool is_required = false;
    bool is_repeatable = false;
    char delimiter = 0;        // split each value on it (0 = none)
    bool is_trailing = false;  // takes every later word, hyphen words included
    bool is_hidden = false;
    bool is_global = false;  // accepted on every command below this one
    bool is_secret = false;  // the value never appears in an error report
    bool is_path = false;    // a file-system path: any bytes, but not empty
    std::vector<std::string> conflict_ids;
    std::vector<std::string> require_ids;
    std::vector<std::string> required_unless_ids;  // required unless one of these is given
    std::optional<std::string> default_text;
    std::vector<std::string> possible_values;  // the only words accepted, shown in help
    ValueParser parser;
    std::string help_text;
    std::string long_help_text;

    Arg& long_form(std::string name) {
        long_name = std::move(name);
        return *this;
    }
    Arg& short_form(char c) {
        short_name = c;
        return *this;
    }
    Arg& value_name(std::string name) {
        value_name_text = std::move(name);
        return *this;
    }
    Arg& hidden_alias(std::string name) {
        hidden_long_aliases.push_back(std::move(name));
        return *this;
    }
    Arg& required() {
        is_required = true;
        return *this;
    }
    Arg& repeatable() {
        is_repeatable = true;
        return *this;
    }
    Arg& split_on(char c) {
        is_repeatable = true;
        delimiter = c;
        return *this;
    }
    Arg& trailing() {
        is_trailing = true;
        is_repeatable = true;
        return *this;
    }
    Arg& hidden() {
        is_hidden = true;
        return *this;
    }
    Arg& global() {
        is_global = true;
        return *this;
    }
    Arg& secret() {
        is_secret = true;
        return *this;
    }
    Arg& path() {
        is_path = true;
        return *this;
    }
    Arg& conflicts_with(std::string id) {
        conflict_ids.push_back(std::move(id));
        return *this;
    }
    Arg& conflicts_with(FieldId f) { return conflicts_with(std::string(f.id)); }
    Arg& requires_arg(std::string id) {
        require_ids.push_back(std::move(id));
        return *this;
    }
    Arg& requires_arg(FieldId f) { return requires_arg(std::string(f.id)); }
    Arg& required_unless(std::string id) {
        required_unless_ids.push_back(std::move(id));
        return *this;
    }
    Arg& required_unless(FieldId f) { return required_unless(std::string(f.id)); }
    Arg& default_value(std::string text) {
        default_text = std::move(text);
        return *this;
    }
    Arg& value_parser(ValueParser p) {
        parser = std::move(p);
        return *this;
    }
    // Exactly one of `words`, compared case-sensitively; help lists them.
    Arg& one_of(std::vector<std::string> words);
    Arg& help(std::string text) {
        help_text = std::move(text);
        return *this;
    }
    Arg& long_help(std::string text) {
        long_help_text = std::move(text);
        return *this;
    }

    bool takes_value() const { return kind != ArgKind::Flag; }
    // "--name <VALUE>", "-c, --core-only", "<TARGET>": how usage and errors name it.
    std::string display() const;
};

// A flag: long name from the id ("idle_only" -> "--idle-only").
Arg flag(std::string id);
// An option taking one value: long name from the id, value name the id in upper case.
Arg option(std::string id);
// A positional: value name the id in upper case. Positionals fill in declaration order.
Arg positional(std::string id);

// The same, the id taken from the field table of the member's record
// (field_names.hpp): `positional(&Stop::id)`.
inline Arg flag(FlagField f) {
    return flag(std::string(f.id));
}
inline Arg option(ValueField f) {
    return option(std::string(f.id));
}
inline Arg positional(ValueField f) {
    return positional(std::string(f.id));
}

// One command of the tree.
struct Command {
    std::string name;
    std::string about_text;
    std::string long_about_text;  // empty: the about serves for both helps
    std::string after_help_text;
    std::optional<std::string> version_text;  // root only: gives it -V/--version
    std::optional<std::string> help_template_text;
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    std::vector<std::string> visible_alias_names;
    std::vector<std::string> hidden_alias_names;
    bool is_group = false;  // takes subcommands (possibly none defined yet)
    bool is_subcommand_required = false;
    bool is_help_when_bare = false;
    bool is_subcommand_after_values = false;
    bool is_hidden = false;
    bool is_args_conflict_with_subcommands = false;
    bool is_generated_help = false;  // the built-in "help" subcommand
    bool is_for_agents = false;      // listed under "Agent commands" in the root help

    explicit Command(std::string command_name) : name(std::move(command_name)) {}

    Command& about(std::string text) {
        about_text = std::move(text);
        return *this;
    }
    Command& long_about(std::string text) {
        long_about_text = std::move(text);
        return *this;
    }
    Command& after_help(std::string text) {
        after_help_text = std::move(text);
        return *this;
    }
    Command& version(std::string text) {
        version_text = std::move(text);
        return *this;
    }
    Command& help_template(std::string text) {
        help_template_text = std::move(text);
        return *this;
    }
    Command& arg(Arg a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& subcommand(Command c) {
        is_group = true;
        subcommands.push_back(std::move(c));
        return *this;
    }
    // A group whose subcommands may still be empty: words after it are
    // matched as subcommand names, never as free positionals.
    Command& group() {
        is_group = true;
        return *this;
    }
    // Both settings at once, as every required group uses them: a bare
    // command shows its help (exit 0); with other words it is an error.
    Command& subcommand_required() {
        is_group = true;
        is_subcommand_required = true;
        is_help_when_bare = true;
        return *this;
    }
    // A word equal to a subcommand name starts the subcommand wherever a
    // positional value could stand, also once this command's own positional
    // values are given (`access builder allow`). Without it, a subcommand is
    // recognised only before any positional value.
    Command& subcommand_after_values() {
        is_subcommand_after_values = true;
        return *this;
    }
    Command& hidden() {
        is_hidden = true;
        return *this;
    }
    Command& visible_alias(std::string alias) {
        visible_alias_names.push_back(std::move(alias));
        return *this;
    }
    Command& hidden_alias(std::string alias) {
        hidden_alias_names.push_back(std::move(alias));
        return *this;
    }
    Command& for_agents() {
        is_for_agents = true;
        return *this;
    }
    Command& args_conflict_with_subcommands() {
        is_args_conflict_with_subcommands = true;
        return *this;
    }

    const Command* find_subcommand(std::string_view word) const;
    Command* find_subcommand_mut(std::string_view word);
    const Arg* find_arg(std::string_view id) const;
    Arg* find_arg_mut(std::string_view id);
    bool has_long_help() const;
};

// The about the help subcommand carries, in every list of commands.
inline constexpr std::string_view help_subcommand_about =
    "Print this message or the help of the given subcommand(s)";

}  // namespace vyn::cli
