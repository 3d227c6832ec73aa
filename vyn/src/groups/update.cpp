// The update group's definitions and the conversion into UpdateAction.
#include "vyn/cli/groups/update.hpp"

#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

Command& update_subcommands(Command& cmd) {
    return cmd
        .subcommand(Command("apply")
                        .arg(flag("finish").help("Finish onto the new version in one step: install it, then "
                                                 "restart the daemon so both the "
                                                 "coordinator and every live agent run the new version. "
                                                 "Hosted sessions come back automatically "
                                                 "— no manual restart. Without this flag, install alone "
                                                 "leaves the running daemon on the previous "
                                                 "version until you restart it yourself"))
                        .about("Apply the staged, verified self-update now"))
        .subcommand(
            Command("fetch")
                .arg(
                    option("channel").help("Accept a release on this channel instead of the node's pin (e.g. "
                                           "`beta`). Default: the node's pinned channel"))
                .arg(option("tag").help("Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"))
                .arg(flag("apply").help(
                    "Fetch then install in one step — apply the staged update even if the latest "
                    "was already downloaded. The one-shot \"get me to the latest\""))
                .about(
                    "Fetch the latest signed release from the GitHub origin and stage it (then `vyn update "
                    "apply`). Bootstraps a node with no peer to pull from"))
        .subcommand(Command("adapters")
                        .arg(positional("names").help(
                            "Adapters to update, comma-separated (e.g. `pilot-vyn,other`). Omit to "
                            "sweep every release-shipped adapter"))
                        .about("Update release-shipped adapters (an alias of `vyn adapter update`, which "
                               "also stays). With no "
                               "names, every release-shipped adapter is swept; with names (comma-separated), "
                               "exactly those. "
                               "Names are validated before anything updates, one adapter's failure never "
                               "stops the rest, and "
                               "a summary line reports each outcome"));
}

bool is_update_subcommand(std::string_view name) {
    return name == "apply" || name == "fetch" || name == "adapters";
}

std::expected<UpdateAction, ParseError> update_action_from_matches(Matches& matches) {
    using namespace update_action;
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "apply") return r.done<UpdateAction>(Apply{r.flag("finish")});
    if (name == "fetch")
        return r.done<UpdateAction>(
            Fetch{r.optional_text("channel"), r.optional_text("tag"), r.flag("apply")});
    if (name == "adapters") return r.done<UpdateAction>(Adapters{r.optional_text("names")});
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
