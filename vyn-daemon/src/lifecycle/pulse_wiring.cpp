#include "vyn/daemon/lifecycle/pulse_wiring.hpp"

#include <vector>

#include "vyn/brain/pulse/live_pipeline.hpp"
#include "vyn/daemon/lifecycle/io_bus.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"

namespace vyn::daemon::lifecycle {

std::expected<std::optional<RestShift>, std::string> rest_transition_from_lifecycle(
    const std::filesystem::path& home, std::string_view id, const RestEvent& event,
    std::optional<std::uint64_t> default_period_ms, const RestEchoAction& echo, const RestHooks& hooks,
    std::uint64_t now_ms) {
    const auto root = store::endpoint_root_dir_in(home);
    auto dir = store::endpoint_dir_in(root, id);
    if (!dir) return std::unexpected(dir.error().text());
    auto shift = rest_transition_with_echo(
        *dir, event, default_period_ms, now_ms, id, echo,
        [&](std::string_view woken) { rest_default_wake(home, woken, hooks); }, std::nullopt);
    if (!shift || !*shift) return shift;
    rest_shell_cascade(root, id, **shift, hooks);
    (void)trigger_file_touch(store::advertise_now_path_in(home));
    return shift;
}

brain::pulse::PulseHooks pulse_hooks_for_daemon(const std::filesystem::path& home,
                                                const RestHooks& rest_hooks) {
    auto hooks = brain::pulse::pulse_hooks_default(home);
    const auto now = hooks.now_ms;
    hooks.io_emit = [home, now](std::string_view endpoint, std::string_view kind, std::string_view payload) {
        auto bus = iobus_default_sinks(store::endpoint_root_dir_in(home), now());
        std::vector<std::string> failures;
        for (const auto& outcome : io_bus_emit(bus, io_event_new(endpoint, kind, payload))) {
            if (outcome.error) failures.push_back(outcome.sink + ": " + *outcome.error);
        }
        return failures;
    };
    hooks.rest_tick = [home, rest_hooks](
                          std::string_view id, std::uint64_t now_ms,
                          std::optional<std::uint64_t> auto_suspend_ms,
                          const std::function<std::optional<std::string>(std::string_view)>& echo) {
        // Failures of the heartbeat's transition are dropped.
        (void)rest_transition_from_lifecycle(home, id, RestEvent::tick(now_ms), auto_suspend_ms, echo,
                                             rest_hooks, now_ms);
    };
    return hooks;
}

brain::pulse::PulseConfig pulse_config_from(const DaemonConfig& config) {
    brain::pulse::PulseConfig out;
    out.pulse_period_ms = static_cast<std::uint64_t>(config.pulse_period.count());
    out.protection_window_ms = config.protection_window_ms;
    out.auto_suspend_after_ms = config.auto_suspend_after_ms;
    return out;
}

brain::pulse::LiveContext& live_context_for_daemon() {
    static const auto live = brain::pulse::live_pipeline_new();
    return *live;
}

std::unique_ptr<brain::pulse::PulseContext> pulse_context_for_shutdown(
    const std::optional<runtime::manifest::Manifest>& manifest, std::string_view id,
    const std::optional<std::filesystem::path>& adapter_dir, const std::filesystem::path& home,
    brain::pulse::LiveContext& live) {
    if (!manifest) return nullptr;
    const auto config = pulse_config_from(daemon_config_read(daemon_config_path_in(home)));
    auto ctx = brain::pulse::pulse_context_new(*manifest, id, config, adapter_dir, home, live);
    if (ctx) ctx->hooks = pulse_hooks_for_daemon(home);
    return ctx;
}

}  // namespace vyn::daemon::lifecycle
