// What the definitions of the subnet commands share, each beside its
// handler in handlers/subnet/.
#pragma once

#include <string_view>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli::subnet_action {

// The about, and a long about whose first paragraph is the about.
inline Command& describe(Command& cmd, const char* about, std::string_view paragraph) {
    return cmd.about(about).long_about(paragraphs(about, {paragraph}));
}

}  // namespace vyn::cli::subnet_action
