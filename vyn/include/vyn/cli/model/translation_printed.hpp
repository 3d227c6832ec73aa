// What a failed translation program printed, as the start, the listing and a
// send that queues behind it show it under the fault: only its file holds it
// (the daemon's log names the file alone).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vyn::cli {

// "\n<indent>its translation program printed (the last of <file>):" and one
// line "\n<indent>  <line>" for each of its last lines; empty when it printed
// nothing. The endpoint's directory names the file.
std::string translation_printed_block(const std::filesystem::path& endpoint_dir, std::string_view indent);

}  // namespace vyn::cli
