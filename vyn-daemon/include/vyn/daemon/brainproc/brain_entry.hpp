#pragma once
// `vyn node brain`: the brain process started by the daemon's supervisor. It
// leaves the inherited session identity behind, appends its standard error to
// the daemon's stderr log, and runs the brain with this build's services and
// net consumers; it only ever ends with "BRAIN_EXIT: <error>" and status 1.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vyn/brain/body/brain_main.hpp"

namespace vyn::daemon {

// The brain's broker socket, brain.ready and starter tables for a home.
brain::BrainEnv brain_env_for_home(const std::filesystem::path& home);

int node_brain_entry(std::uint64_t generation, std::string_view reason_text);

}  // namespace vyn::daemon
