// The whole life of one command line after start-up: the retired forms are
// refused, the tree is built and its help prepared, the arguments are parsed
// into `Cli`, and the chosen command runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

// Guidance styling applied to help before it is printed on standard output
// (the markup of the help texts becomes terminal styles or plain text). The
// retired-form message on standard error is styled for that stream.
using StyleFn = std::function<std::string(std::string_view)>;

// Runs the handler of a parsed command and returns its exit code.
using CommandRunner = std::function<int(Cli&)>;

// The root command, built, with the root help template and the help footers
// installed: the tree every command line is parsed against.
Command prepared_cli_command();

// The tree a command line (without the program name) is parsed against: for
// a line that names its top-level command outright, that command's subtree
// alone (parsing, help and errors there are the whole tree's); else the
// whole prepared tree.
Command cli_command_for(const std::vector<std::string>& words);

// A help or version request: printed on stdout (help styled), returns 0.
// Any other parser error: its report on stderr, returns 2.
int print_styled_help(const ParseError& error, const StyleFn& style);

// `args` are the process arguments, the program name first.
int dispatch_command(const std::vector<std::string>& args, const CommandRunner& run, const StyleFn& style);

// The runner of this build: the handler of the chosen command, from the
// command table.
int run_builtin_command(Cli& cli);

// Styling that leaves the text as it is.
std::string unstyled(std::string_view text);
// The guidance styling with standard output's colour verdict, taken per call.
std::string styled_for_stdout(std::string_view text);

}  // namespace vyn::cli
