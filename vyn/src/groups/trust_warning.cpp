// The trust-warning group's definitions and readers. Who may replace the
// advisory (an elevated process) is the handler's check.
#include "vyn/cli/groups/trust_warning.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace trust_warning_action {

void define_show(Command& cmd) {
    constexpr const char* about = "Show the warning this endpoint would be given, as it would read";
    cmd.arg(option(&Show::owner).help("Whose warning to show (auto-detected from the session if omitted)"))
        .about(about)
        .long_about(paragraphs(about, {"Never gated: what an agent is told about strangers is exactly the "
                                       "thing worth being able to audit, whoever is asking."}));
}

void define_set(Command& cmd) {
    constexpr const char* about = "Replace the advisory with your own text (needs an elevated process)";
    cmd.arg(positional(&Set::text).required().help("The advisory to give instead of the default"))
        .arg(option(&Set::owner).help("Whose warning to change (auto-detected from the session if omitted)"))
        .about(about)
        .long_about(paragraphs(
            about, {"Your text takes the place of the advice paragraph only. The line naming who reached the "
                    "endpoint, the line saying no note is held about them, and the line saying how to "
                    "classify them are always written by vyn, so an override changes what the agent is "
                    "cautioned about and can never hide who is knocking."}));
}

void define_reset(Command& cmd) {
    cmd.arg(
           option(&Reset::owner).help("Whose warning to restore (auto-detected from the session if omitted)"))
        .about("Withdraw the custom advisory, restoring the default (needs elevation)");
}

}  // namespace trust_warning_action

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
