// The endpoint picker: the full-screen chooser a person gets from a bare
// `vyn` on a terminal. Its entry is the one door the command line opens.
#pragma once

#include <optional>
#include <string>

namespace vyn::cli {

// Runs the picker and answers the exit code. The adapter preset preselects an
// adapter, the id preset fills the id being typed; the bare invocation passes
// neither. This build has no picker yet: it shows the short root help, as a
// bare `vyn` off a terminal does, and answers 0.
int picker_run(const std::optional<std::string>& adapter_preset, const std::optional<std::string>& id_preset);

}  // namespace vyn::cli
