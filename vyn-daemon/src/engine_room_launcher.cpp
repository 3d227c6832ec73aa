#include "vyn/daemon/engine_room_launcher.hpp"

#include "vyn/hubs/harnesshost/harness_host.hpp"
#include "vyn/runtime/manifest/manifest.hpp"

namespace vyn::daemon {

broker::HarnessLauncher engine_room_launcher_default() {
    return [](const broker::EngineRoomLaunch& launch) -> std::expected<void, std::string> {
        if (!launch.manifest) return std::unexpected(std::string("no manifest was resolved for the adapter"));
        std::optional<std::filesystem::path> install_dir;
        if (!launch.install_dir.empty()) install_dir = launch.install_dir;
        auto spawned = hubs::harness_enter({launch.broker_socket, launch.endpoint, launch.adapter,
                                            hubs::mint_provisional_session_id(), *launch.manifest, launch.cwd,
                                            false, install_dir, std::nullopt});
        if (!spawned) return std::unexpected(std::move(spawned.error()));
        return {};
    };
}

}  // namespace vyn::daemon
