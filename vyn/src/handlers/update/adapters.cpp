// `vyn update adapters [names]`: the adapter update run under the update group.
#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/update.hpp"
#include "vyn/cli/handlers/update/update_pieces.hpp"

namespace vyn::cli {

// The adapter update run belongs to the adapter commands, which this build
// does not have yet: one clear line, and nothing is changed.
int run_adapter_update(const std::optional<std::string>&, std::string_view) {
    print_stderr("NOT_BUILT: `vyn adapter update` is not part of this build yet; nothing was done\n");
    return 1;
}

int update_action::handle_adapters(const Adapters& adapters, const Invocation&) {
    return run_adapter_update(adapters.names, RUNNING_CORE_VERSION);
}

}  // namespace vyn::cli
