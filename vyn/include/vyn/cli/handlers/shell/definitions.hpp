// What the definitions of the shell commands share, each beside its handler
// in handlers/shell/.
#pragma once

#include "vyn/cli/core/command.hpp"

namespace vyn::cli::shell_action {

// `--owner`, the owning endpoint.
inline Arg owner(ValueField owner) {
    return option(owner);
}
// The shell named by its canonical id or its alias.
inline Arg shell_ref(ValueField shell_ref, const char* help) {
    return positional(shell_ref).required().help(help);
}

}  // namespace vyn::cli::shell_action
