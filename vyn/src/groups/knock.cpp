// The knock group's table, and the command that mounts it.
// The direction rule of --send-only/--send-receive is applied by the handler:
// at parse time the two flags are independent.
// Each command's definition lives beside its handler (handlers/knock/).
#include "vyn/cli/groups/knock.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace knock_action {}  // namespace knock_action

namespace command {}  // namespace command

std::expected<KnockAction, ParseError> knock_record_from_matches(Matches& matches) {
    return knock_action::table.read(matches);
}

}  // namespace vyn::cli
