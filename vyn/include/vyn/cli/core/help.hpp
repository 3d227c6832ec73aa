// Help and usage text of the command tree, rendered to strings: the caller
// styles and prints them (help goes to stdout through the guidance styling).
#pragma once

#include <string>
#include <vector>

#include "vyn/cli/core/command.hpp"

namespace vyn::cli {

// The commands from the root down to the one whose help is shown.
using CommandPath = std::vector<const Command*>;

// "vyn node status [OPTIONS]": the usage line of the last command of `path`.
std::string usage_line(const CommandPath& path);

// The help page of the last command of `path`: the short one (-h: abouts and
// help lines) or the long one (--help: long abouts and long help lines). A
// command with a help template is rendered through it.
std::string render_help(const CommandPath& path, bool long_help);

// A subcommand's line in its parent's command list: its about, then
// " [aliases: a, b]" when it has visible aliases, in definition order.
std::string command_summary_line(const Command& subcommand);

// "vyn 0.70.0\n" for a root with a version.
std::string render_version(const Command& root);

// The root help template: the fixed frame with the "User commands" and
// "Agent commands" blocks filled in (a command defined for agents is an agent
// command; every other visible one, the built-in help included, a user one), one shared name column, each
// block sorted by name then description. Hidden commands are in neither block. Builds the tree first, so the
// built-in help subcommand is listed.
std::string top_help_template(Command& root);

}  // namespace vyn::cli
