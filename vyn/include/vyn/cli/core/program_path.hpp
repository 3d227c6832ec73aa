// The program's own path and a PATH probe, for commands that re-run the
// program or choose an outside tool to run it through (the elevated re-run).
#pragma once

#include <string>
#include <string_view>

namespace vyn::cli {

// The running executable's path; "vyn" when it cannot be read or is not
// valid UTF-8.
std::string own_program_path();

// True when PATH is set and one of its directories, joined with `name`
// exactly as given (no extension added), names an existing entry.
bool program_on_path(std::string_view name);

}  // namespace vyn::cli
