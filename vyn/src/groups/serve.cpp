// The command that mounts the serve group.
#include "vyn/cli/groups/serve.hpp"

namespace vyn::cli::command {

void define_serve(Command& cmd) {
    serve_action::table.define(cmd).subcommand_required();
    cmd.about("Register local files and directories for node-prefixed HTTP serving");
}

Serve read_serve(FieldReader& r) {
    return {r.action(serve_action::table)};
}

}  // namespace vyn::cli::command
