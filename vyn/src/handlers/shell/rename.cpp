// `vyn shell rename`: set or replace an instance's alias. The alias passes the
// endpoint-id rule before any record is read.
#include <fmt/format.h>

#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::cli {

int shell_rename_run(std::string_view reference, std::string_view alias, std::string_view owner,
                     const ShellEnv& env) {
    if (auto valid = proto::validate_endpoint_id(alias); !valid) {
        (void)proto::emit_line(*env.err, fmt::format("INVALID_ALIAS:{}: {}", alias, valid.error().text()));
        return 2;
    }
    auto renamed = store::shell_set_alias(env.root, owner, reference, alias);
    if (!renamed) {
        (void)proto::emit_line(*env.err, fmt::format("SHELL_RENAME_FAIL: {}", renamed.error().text()));
        return 1;
    }
    (void)proto::emit_line(*env.err, fmt::format("SHELL_RENAMED:{} alias={}", *renamed, alias));
    return 0;
}

void shell_action::define_rename(Command& cmd) {
    cmd.arg(shell_ref(&Rename::shell_ref, "Canonical id or current alias"))
        .arg(positional(&Rename::alias).required().help("The new alias"))
        .arg(owner(&Rename::owner))
        .about("Set/replace an instance's alias (owner-unique)");
}

}  // namespace vyn::cli
