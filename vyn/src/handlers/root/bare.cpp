// The bare `vyn`.
#include "vyn/cli/handlers/root/bare.hpp"

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/handlers/endpoint/bring_up.hpp"
#include "vyn/cli/handlers/endpoint/purge_endpoint.hpp"
#include "vyn/cli/handlers/endpoint/wake_suspend.hpp"
#include "vyn/cli/picker/picker.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

namespace {

// What the picker carries out a choice with: the endpoint commands' own
// operations.
picker::PickerCommands picker_commands() {
    picker::PickerCommands commands;
    commands.run_session = [](const picker::PickerOutcome& run) {
        BringUpRequest request;
        request.adapter = run.adapter;
        request.id = run.id;
        request.resume_session = run.resume_session_id;
        request.cwd = run.cwd;
        request.detach = run.mode == picker::RunMode::Headless;
        request.view = run.mode == picker::RunMode::View;
        request.home_subnet = run.subnet;
        return endpoint_run_session(request);
    };
    commands.wake_remote = [](std::string_view id, std::string_view node_id) {
        return wake_remote_endpoint(id, node_id);
    };
    commands.purge = [](std::string_view id) {
        return purge_endpoint(id, false, is_elevated(), [] { return true; });
    };
    return commands;
}

}  // namespace

void print_bare_help(std::string_view help_template) {
    Command root = cli_command();
    root.help_template(std::string(help_template));
    print_stdout(style_guidance_text(render_help({&root}, false), stdout_use_color()) + "\n");
}

int run_bare_invocation(std::string_view help_template) {
    if (sys::stdin_is_terminal() && sys::std_is_terminal(sys::StdStream::Out))
        return picker_run(std::nullopt, std::nullopt, picker_commands());
    print_bare_help(help_template);
    return 0;
}

}  // namespace vyn::cli
