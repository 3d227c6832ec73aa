// The live-agent host wired to this home: its settings from daemon.json each
// pass, the parked drain, the publication gate's reconcile moment and the
// pulse workers' io bus and rest transitions; started by the brain's service
// table.
#pragma once

#include <filesystem>

#include "vyn/brain/body/brain_main.hpp"
#include "vyn/hubs/livehost/live_host.hpp"

namespace vyn::daemon {

hubs::livehost::LiveHostEnv live_host_env_for_home(const std::filesystem::path& home);

brain::ServiceStarter live_host_starter(const std::filesystem::path& home);

}  // namespace vyn::daemon
