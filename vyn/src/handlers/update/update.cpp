// Bare `vyn update [--core-only] [--restart]`: the node brought current in
// one command, as an ordered list of legs run through the subcommands'
// handlers. A failing core leg stops the run; later legs fold their codes.
#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/groups/update.hpp"
#include "vyn/cli/handlers/update/update_pieces.hpp"

namespace vyn::cli {

namespace {

int update_adapters_leg() {
    const auto staged = staged_core_read(staged_release_metadata());
    if (auto note = staged_core_note(staged)) print_stderr(*note + "\n");
    return run_adapter_update(std::nullopt, adapter_floor_version(staged, RUNNING_CORE_VERSION));
}

int update_run_leg(UpdateLeg leg) {
    switch (leg) {
    case UpdateLeg::FetchApply: return update_fetch_command(std::nullopt, std::nullopt, true);
    case UpdateLeg::FetchOnly: return update_fetch_command(std::nullopt, std::nullopt, false);
    case UpdateLeg::Adapters: return update_adapters_leg();
    case UpdateLeg::ApplyFinish: return update_apply_command(true);
    }
    return 1;
}

}  // namespace

int update_command(bool core_only, bool restart) {
    int accumulated = 0;
    for (const auto leg : composite_update_plan(core_only, restart)) {
        const int code = update_run_leg(leg);
        if (code == 0) continue;
        if (leg_is_core(leg)) {
            print_stderr("UPDATE_COMPOSITE_ABORTED: the core update failed — the remaining leg(s) were not run\n");
            return code;
        }
        accumulated = worse_exit_code(accumulated, code);
    }
    return accumulated;
}

void command::define_update(Command& cmd) {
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

int command::handle_update(const Update& update, const Invocation& invocation) {
    if (update.action) return update_action::table.run(*update.action, invocation);
    return update_command(update.core_only, update.restart);
}

}  // namespace vyn::cli
