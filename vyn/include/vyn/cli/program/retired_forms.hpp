// Command lines that were retired and are refused before parsing, with the
// text that names their replacement.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vyn::cli {

// `knock ... --mutual` or `--one-way`: the KNOCK_FLAG_RETIRED text (stderr,
// exit 1). `args` are the process arguments, the program name first.
std::optional<std::string> knock_retired_flag_check(const std::vector<std::string>& args);

// `vyn endpoint run ...` as the first two arguments: the ENDPOINT_RUN_RETIRED
// text, several lines with no final line break (styled, stderr, exit 2).
std::optional<std::string> endpoint_run_retired(const std::vector<std::string>& args);

}  // namespace vyn::cli
