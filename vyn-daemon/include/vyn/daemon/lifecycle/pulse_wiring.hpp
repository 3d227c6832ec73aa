// What the daemon hands a long-running agent's pulse worker: the io bus with
// its default sinks and the rest transition with the worker's own echo. The
// brain's pulse family sees them only as hooks, so it does not depend on the
// daemon.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/lifecycle/rest_state.hpp"

namespace vyn::daemon::lifecycle {

// The lifecycle's rest entry: the endpoint transition without a liveness
// override, with the given echo action in place of the default echo; an
// applied shift runs the shell cascade and touches "advertise-now".
std::expected<std::optional<RestShift>, std::string> rest_transition_from_lifecycle(
    const std::filesystem::path& home, std::string_view id, const RestEvent& event,
    std::optional<std::uint64_t> default_period_ms, const RestEchoAction& echo, const RestHooks& hooks,
    std::uint64_t now_ms);

// The default hooks with the io bus and the rest tick of this home wired in.
brain::pulse::PulseHooks pulse_hooks_for_daemon(const std::filesystem::path& home,
                                                const RestHooks& rest_hooks = {});

// The three settings of the daemon configuration a pulse worker uses.
brain::pulse::PulseConfig pulse_config_from(const DaemonConfig& config);

// The process's live context pipeline, shared by every pulse worker and the
// sign-off verb (it keeps no state of its own between calls).
brain::pulse::LiveContext& live_context_for_daemon();

// The context the shutdown verb signs off with: none without a manifest or
// when it declares no `[session.psyche_init]`; the configuration is the home's
// daemon.json, the hooks those of pulse_hooks_for_daemon.
std::unique_ptr<brain::pulse::PulseContext> pulse_context_for_shutdown(
    const std::optional<runtime::manifest::Manifest>& manifest, std::string_view id,
    const std::optional<std::filesystem::path>& adapter_dir, const std::filesystem::path& home,
    brain::pulse::LiveContext& live);

}  // namespace vyn::daemon::lifecycle
