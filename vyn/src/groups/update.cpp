// The update group's definitions and readers, and the command that mounts
// it with the bare form's own flags.
#include "vyn/cli/groups/update.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace update_action {

void define_apply(Command& cmd) {
    cmd.arg(flag(&Apply::finish)
                .help("Finish onto the new version in one step: install it, then "
                      "restart the daemon so both the "
                      "coordinator and every live agent run the new version. "
                      "Hosted sessions come back automatically "
                      "— no manual restart. Without this flag, install alone "
                      "leaves the running daemon on the previous "
                      "version until you restart it yourself"))
        .about("Apply the staged, verified self-update now");
}

void define_fetch(Command& cmd) {
    cmd.arg(option(&Fetch::channel)
                .help("Accept a release on this channel instead of the node's pin (e.g. "
                      "`beta`). Default: the node's pinned channel"))
        .arg(option(&Fetch::tag).help("Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"))
        .arg(flag(&Fetch::apply)
                 .help("Fetch then install in one step — apply the staged update even if the latest "
                       "was already downloaded. The one-shot \"get me to the latest\""))
        .about(
            "Fetch the latest signed release from the GitHub origin and stage it (then `vyn update "
            "apply`). Bootstraps a node with no peer to pull from");
}

void define_adapters(Command& cmd) {
    cmd.arg(positional(&Adapters::names)
                .help("Adapters to update, comma-separated (e.g. `pilot-vyn,other`). Omit to "
                      "sweep every release-shipped adapter"))
        .arg(flag(&Adapters::allow_unsigned)
                 .help("Install a release of an adapter whose manifest names no "
                       "`signing_key`, unchecked, for this one run (without it such a release "
                       "is refused before anything is fetched)"))
        .about(
            "Update release-shipped adapters (an alias of `vyn adapter update`, which "
            "also stays). With no "
            "names, every release-shipped adapter is swept; with names (comma-separated), "
            "exactly those. "
            "Names are validated before anything updates, one adapter's failure never "
            "stops the rest, and "
            "a summary line reports each outcome");
}

}  // namespace update_action

namespace command {

void define_update(Command& cmd) {
    update_action::table.define(cmd);
    cmd.arg(flag(&Update::core_only)
                .short_form('c')
                .help("Update the core binary only — skip the adapters leg of the bare composite"))
        .arg(flag(&Update::restart)
                 .help("The full-cycle form: fetch, update adapters, then finish by restarting "
                       "the daemon onto the new version "
                       "(`update apply --finish`) as the final step — so the whole node, "
                       "coordinator and live agents, runs the "
                       "new version when it returns. The restart bounces hosted sessions (they "
                       "come back automatically)"))
        .about("Self-update: bare `vyn update` brings the whole node current")
        .long_about(paragraphs(
            "Self-update: bare `vyn update` brings the whole node current",
            {"The bare form fetches + installs the latest core release, then updates every release-shipped "
             "adapter — "
             "one command. The invoking session survives it: installing cycles only the daemon's coordinator "
             "process, never the hosted terminals. `apply` is the explicit ack named by the update-consent "
             "notification; it re-verifies the staged release before touching the live daemon."}))
        .args_conflict_with_subcommands();
}

}  // namespace command

std::expected<UpdateAction, ParseError> update_record_from_matches(Matches& matches) {
    return update_action::table.read(matches);
}

}  // namespace vyn::cli
