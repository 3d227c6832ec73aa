// The glossaries at the end of some help pages: the access, knock and
// subnet-create commands end with the list of control surfaces, so that a
// person or an agent writing a rule sees every surface it may name and what a
// grant on it admits; the monic commands that take triggers end with the
// trigger kinds. Applied to the command tree before it is parsed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/command.hpp"

namespace vyn::cli {

// A command's words below the root, e.g. {"node", "access", "allow"}.
using GlossaryPath = std::vector<std::string_view>;

// The 14 commands whose help ends with the control-surface glossary, in order.
const std::vector<GlossaryPath>& surface_glossary_paths();

// "Control surfaces:" and one line per surface with what a grant on it admits.
std::string surface_glossary_text();

// Sets `text` as the after-help of the command `path` names below `tree`,
// replacing what it had; nothing else changes. A path that names no command
// is a fault of the command table, not of the user: it throws std::logic_error.
void set_subcommand_help(Command& tree, const GlossaryPath& path, const std::string& text);

// Sets `text` as the after-help of each command named by `paths`, replacing
// what it had. A path that names no command is a fault of the command table,
// not of the user: it throws std::logic_error.
Command attach_glossary(Command root, std::span<const GlossaryPath> paths, const std::string& text);

// attach_glossary with the surface glossary on its 14 paths.
Command attach_surface_glossary(Command root);

// The 3 monic commands whose help ends with the trigger kinds, in order.
const std::vector<GlossaryPath>& trigger_glossary_paths();

// "Trigger kinds:" and one line per kind with what it watches.
std::string trigger_glossary_text();

// attach_glossary with the trigger-kind glossary on its 3 paths.
Command attach_trigger_glossary(Command root);

// Both glossaries: the surfaces, then the trigger kinds.
Command attach_help_glossaries(Command root);

}  // namespace vyn::cli
