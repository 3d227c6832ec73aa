// The hidden `vyn vyn`: prints the product's name.
#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

void command::define_vyn(Command& cmd) {
    cmd.hidden();
}

int command::handle_vyn(const Vyn&, const Invocation&) {
    print_stdout("vyn-core\n");
    return 0;
}

}  // namespace vyn::cli
