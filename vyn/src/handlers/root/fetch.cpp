// `vyn fetch`: the verb itself is in fetchverb/.
#include "vyn/cli/fetchverb/fetch.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/root.hpp"

namespace vyn::cli::command {

void define_fetch(Command& cmd) {
    cmd.arg(positional(&Fetch::url)
                .required()
                .help("A full node-prefixed URL, or the `<node>/f/<name>` shorthand"))
        .arg(positional(&Fetch::dest)
                 .path()
                 .help("Where to write it; defaults to the served name in this directory"))
        .arg(flag(&Fetch::force).help("Overwrite an existing destination"))
        .about("Pull a served file to a local path")
        .long_about(
            paragraphs("Pull a served file to a local path",
                       {"`vyn fetch <node>/f/<name> [dest]`. Exit 0 wrote the file, 3 the owner refused it "
                        "(an access decision — do not retry), 1 everything else."}));
}

int handle_fetch(const Fetch& fetch, const Invocation&) {
    return fetch_command(fetch.url, fetch.dest, fetch.force);
}

}  // namespace vyn::cli::command
