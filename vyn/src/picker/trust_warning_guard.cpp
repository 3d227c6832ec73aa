/*
 * Decides whether a trust-warning verb may run at the process's elevation level and builds the
 * message for when it may not.
 */
#include "vyn/cli/picker/trust_warning_guard.hpp"

#include <fmt/format.h>

namespace vyn::cli {

std::string_view trust_warning_action_word(TrustWarningVerb verb) {
    switch (verb) {
        case TrustWarningVerb::Show:
            return "show";
        case TrustWarningVerb::Set:
            return "set";
        case TrustWarningVerb::Reset:
            return "reset";
    }
    // Reached only by a value outside the three enumerators.
    return "show";
}

// Show passes at any elevation; Set and Reset pass only when the status is exactly Elevated, so
// every other status counts as a refusal.
bool trust_warning_change_refused(TrustWarningVerb verb, ElevationStatus elevation) {
    return verb != TrustWarningVerb::Show && elevation != ElevationStatus::Elevated;
}

std::string trust_warning_elevation_message(TrustWarningVerb verb, std::string_view owner) {
    return fmt::format(
        "ELEVATION_REQUIRED: changing {0}'s trust warning needs an elevated process (run as administrator / "
        "root). The warning is system-authored text delivered INTO an agent's context ahead of a stranger's "
        "message, so writing it is a human-at-the-machine act \u2014 an agent must not be able to rewrite "
        "the "
        "caution it is about to be given. Re-run elevated:\n  vyn endpoint trust-warning {1} --owner {0} "
        "\u2026",
        owner, trust_warning_action_word(verb));
}

}  // namespace vyn::cli
