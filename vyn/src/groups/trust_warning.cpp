// The trust-warning group's table. Who may replace the
// advisory (an elevated process) is the handler's check.
// Each command's definition lives beside its handler (handlers/endpoint/).
#include "vyn/cli/groups/trust_warning.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace trust_warning_action {}  // namespace trust_warning_action

void define_trust_warning_verbs(Command& cmd) {
    trust_warning_action::table.define(cmd);
}

bool trust_warning_has_verb(std::string_view word) {
    return trust_warning_action::table.has(word);
}

std::expected<TrustWarningCmd, ParseError> match_trust_warning_verb(Matches& matches) {
    return trust_warning_action::table.read(matches);
}

}  // namespace vyn::cli
