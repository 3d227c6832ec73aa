// The endpoint picker: the full-screen chooser a person gets from a bare
// `vyn` on a terminal. It loads what it shows once, runs its key loop on the
// alternate screen, puts the terminal back, and then carries out what was
// chosen with the ordinary command-line operations.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/cli/picker/model.hpp"
#include "vyn/cli/picker/picker_loop.hpp"

namespace vyn::cli {

namespace picker {

// The endpoint commands' own operations that a choice is carried out with,
// handed in by the command that runs the picker (the picker sits below the
// commands).
struct PickerCommands {
    // A Run: the chosen endpoint's session brought up as `vyn endpoint run`
    // brings it up; the exit code.
    std::function<int(const PickerOutcome& run)> run_session;
    // A Wake: the endpoint woken on its node; the exit code.
    std::function<int(std::string_view id, std::string_view node_id)> wake_remote;
    // The purge key's routine (not forced, elevated as this process is).
    PurgeRoutine purge;
};

}  // namespace picker

// Runs the picker and answers the exit code. The adapter preset preselects an
// adapter, the id preset fills the id being typed; the bare invocation passes
// neither.
int picker_run(const std::optional<std::string>& adapter_preset, const std::optional<std::string>& id_preset,
               const picker::PickerCommands& commands);

namespace picker {

// Raw mode, the window title "VYN Endpoint Picker" and the alternate screen.
// A step that fails undoes the ones before it.
std::expected<std::unique_ptr<PickerTerminal>, std::error_code> picker_terminal_setup();
// Leaves raw mode, then the alternate screen, then shows the cursor; every
// step runs whatever the one before it answered.
void picker_terminal_restore(std::unique_ptr<PickerTerminal>& terminal);

// Before a resume under the session's own adapter: proceeds (none) when the
// record already names it, else checks and records it; the exit code when
// it cannot.
std::optional<int> picker_apply_adapter_override(std::string_view id, std::string_view adapter);

// Carries out a Run, Rc, Wake or Quit; answers the exit code.
int picker_dispatch(const PickerOutcome& outcome, const PickerCommands& commands);

}  // namespace picker

}  // namespace vyn::cli
