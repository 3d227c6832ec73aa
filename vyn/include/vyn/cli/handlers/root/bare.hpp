// `vyn` with no command: the picker for a person at a terminal, the short
// root help for anything else (a script, a pipe, a file).
#pragma once

#include <string_view>

namespace vyn::cli {

// Standard input and standard output both terminals: the picker with nothing
// preselected, and its exit code. Otherwise the short root help under
// `help_template` (the dispatcher's top-level template), styled for standard
// output, then one more line break; 0.
int run_bare_invocation(std::string_view help_template);

// The short root help under `help_template`, styled for standard output, and
// one more line break.
void print_bare_help(std::string_view help_template);

}  // namespace vyn::cli
