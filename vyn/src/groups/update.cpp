// The update group's table, and the command that mounts
// it with the bare form's own flags.
// Each command's definition lives beside its handler (handlers/update/).
#include "vyn/cli/groups/update.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace update_action {}  // namespace update_action

namespace command {}  // namespace command

std::expected<UpdateAction, ParseError> update_record_from_matches(Matches& matches) {
    return update_action::table.read(matches);
}

}  // namespace vyn::cli
