// `vyn fetch`: the verb itself is in fetchverb/.
#include "vyn/cli/fetchverb/fetch.hpp"
#include "vyn/cli/groups/root.hpp"

namespace vyn::cli::command {

int handle_fetch(const Fetch& fetch, const Invocation&) {
    return fetch_command(fetch.url, fetch.dest, fetch.force);
}

}  // namespace vyn::cli::command
