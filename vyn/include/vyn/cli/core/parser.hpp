// The argument parser: matches a command line against a command tree and
// yields the parse result, or an error that is either a help/version request
// (printed on stdout, exit 0) or a usage error (stderr, exit 2).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/command.hpp"

namespace vyn::cli {

// A parser error. For the help and version kinds, `message` is the text to
// print; for every other kind it is the one-line detail and `usage` the usage
// line of the command the error belongs to.
struct ParseError {
    enum class Kind {
        DisplayHelp,           // -h, --help, help [sub]
        DisplayHelpOnMissing,  // a bare command that shows its help
        DisplayVersion,
        UnknownArgument,  // an option the command lacks, or a stray word
        InvalidSubcommand,
        MissingSubcommand,
        MissingRequiredArgument,
        ArgumentConflict,
        MissingValue,
        ValueValidation,
        NoValueExpected,  // --flag=x
        RepeatedArgument,
    } kind;
    std::string message;
    std::string usage;       // "vyn send [OPTIONS] <TARGET>"
    std::string suggestion;  // the nearest name, when one is close

    bool is_help_or_version() const {
        return kind == Kind::DisplayHelp || kind == Kind::DisplayHelpOnMissing ||
               kind == Kind::DisplayVersion;
    }
    // The report printed on stderr for a usage error:
    // "error: ...", the suggestion, the usage line and the pointer to --help.
    std::string report() const;
    // The exit code the error ends the process with: 0 for help and version, 2 otherwise.
    int exit_code() const { return is_help_or_version() ? 0 : 2; }
};

ParseError missing_argument_error(std::string_view id);
ParseError missing_subcommand_error();
ParseError invalid_subcommand_error(std::string_view name);

// The parse result of one command: the values of its arguments by id and the
// chosen subcommand with its own result. Values are taken out as they are
// read, so that each is read once, and only ids the command declares are
// read.
class Matches {
  public:
    struct Entry {
        std::vector<std::string> values;
        bool explicit_ = false;  // given on the command line, not a default
    };

    // A flag's value (the parser records every flag of the command, false when
    // absent). Fails with the missing-argument error when no such flag exists.
    std::expected<bool, ParseError> take_flag(std::string_view id);
    // The one value of an argument, or nothing when it was not given.
    std::optional<std::string> take_value(std::string_view id);
    // The one value of a required argument; the missing-argument error otherwise.
    std::expected<std::string, ParseError> take_required(std::string_view id);
    // Every value in command-line order; empty when none was given.
    std::vector<std::string> take_values(std::string_view id);

    bool contains(std::string_view id) const;
    bool given(std::string_view id) const;  // on the command line, not by default

    std::optional<std::string_view> subcommand_name() const;
    Matches* subcommand_matches();
    // Moves the chosen subcommand out: its name and its own result.
    std::optional<std::pair<std::string, Matches>> take_subcommand();

    // Used by the parser.
    std::map<std::string, Entry, std::less<>> entries;
    std::string chosen_name;
    std::unique_ptr<Matches> chosen;

    // The command whose result this is and the ids its definition declares,
    // set by the parser. Taking any other id is a reader that drifted from
    // its definition, not an absent value: it throws std::logic_error. A
    // result made by hand has none and is not checked.
    struct Declaration {
        std::string command;
        std::vector<std::string> ids;
    };
    std::optional<Declaration> declared;

    // Throws std::logic_error when a value of a declared command is left
    // unread: its definition declares an argument that its record's reader
    // does not read. A result made by hand is not checked.
    void check_all_taken() const;

  private:
    std::vector<std::string> taken_;  // every id asked for, in order

    void check_declared(std::string_view id);
};

// Adds the built-in "help" subcommand to every command that takes
// subcommands, once. The parser and the help renderer expect a built tree.
void build_command_tree(Command& root);

// Parses `words` (the arguments after the program name) against a built
// tree whose root is `root`.
std::expected<Matches, ParseError> parse_command_line(const Command& root,
                                                      const std::vector<std::string>& words);

// The nearest of `candidates` to `word`, when one is close enough to be
// worth suggesting.
std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace vyn::cli
