// Internal: the builders of the top-level commands, one per command, in the
// files that define them. root_command.cpp adds them in their order.
#pragma once

#include "vyn/cli/core/command.hpp"

namespace vyn::cli::top_level {

// Messaging and sessions (messaging_commands.cpp).
Command send();
Command ring();
Command seal();
Command ready();
Command whoami();
Command how_to();
Command rc();
Command go();
Command msg();

// Groups and node verbs (group_commands.cpp).
Command subnet();
Command endpoint();
Command grant();
Command adapter();
Command shell();
Command notif();
Command update();
Command docs();
Command serve();
Command fetch();
Command install();
Command api();
Command node();
Command knock();
Command vyn();
Command spool_audit();

}  // namespace vyn::cli::top_level
