// Shell wake wired to this home: the shell host (sections, spawn, liveness,
// waker records and table), the owner's rest transition, and the brain's
// starter that runs the supervisor once brain.ready is written.
#pragma once

#include <filesystem>

#include "vyn/brain/body/brain_main.hpp"
#include "vyn/brain/shellwake/shell_wake.hpp"

namespace vyn::daemon {

// The fixed back-off (1000 ms base) unless the caller changes it.
brain::shellwake::ShellWakeEnv shell_wake_env_for_home(const std::filesystem::path& home);

brain::ServiceStarter shell_wake_starter(const std::filesystem::path& home);

}  // namespace vyn::daemon
