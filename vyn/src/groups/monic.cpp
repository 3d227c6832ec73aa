// The monic group's table. The
// shapes of add/update (target + triggers, or --batch alone) and of clone
// (an id, or --all) are parse rules; id collisions are the handler's.
// Each command's definition lives beside its handler (handlers/endpoint/).
#include "vyn/cli/groups/monic.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace monic_action {}  // namespace monic_action

std::expected<MonicAction, ParseError> monic_record_from_matches(Matches& matches) {
    return monic_action::table.read(matches);
}

}  // namespace vyn::cli
