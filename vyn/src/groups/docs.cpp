// The docs group's definition, and the command that mounts it.
#include "vyn/cli/groups/docs.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace docs_action {}  // namespace docs_action

namespace command {}  // namespace command

}  // namespace vyn::cli
