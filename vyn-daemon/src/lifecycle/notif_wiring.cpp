#include "vyn/daemon/lifecycle/notif_wiring.hpp"

#include <chrono>

#include "vyn/msg/notif/notif_surface.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/store/home.hpp"

namespace vyn::daemon::lifecycle {

void rest_surface_notifications(std::string_view id, std::uint64_t resurface_ms) {
    auto db = store::notifs_open_default();
    auto root = store::endpoint_root_dir();
    if (!db || !root) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    (void)msg::notif_surface_pending(*db, id, msg::notif_audience_load(), *root,
                                     static_cast<std::uint64_t>(now.count()), resurface_ms,
                                     net::notif::notif_hooks_default());
}

RestHooks rest_hooks_with_notifications(RestHooks hooks) {
    hooks.surface_notifications = rest_surface_notifications;
    return hooks;
}

}  // namespace vyn::daemon::lifecycle
