/*
 * Stops an endpoint, letting a live agent sign off first. api_shutdown looks up the session id,
 * tries to build a live host from the manifest and, if it gets one, runs the signoff on it.
 * Without a host it just removes the ready marker and reports a soft stop, which counts as
 * success.
 */
#include "vyn/cli/api/shutdown.hpp"
#include "vyn/cli/api/definitions.hpp"

#include <fmt/format.h>

#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/daemon/lifecycle/pulse_wiring.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli::api {

// A missing root, directory or record and an empty session id all end as nothing, so the caller
// handles one absent case and gets no reason for it.
std::optional<std::string> endpoint_session_id(std::string_view id) {
    auto root = store::endpoint_root_dir();
    if (!root) return std::nullopt;
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) return std::nullopt;
    auto record = store::info_read(*dir);
    if (!record || record->session_id.empty()) return std::nullopt;
    return record->session_id;
}

// A null host means there is nothing live to sign off: no manifest, no home directory, or no
// context from the lifecycle code. Callers must test for it before use.
LiveHost live_host_for(const std::optional<runtime::manifest::Manifest>& manifest, std::string_view id,
                       const std::optional<std::filesystem::path>& adapter_dir) {
    if (!manifest) return nullptr;
    auto home = store::home_dir();
    if (!home) return nullptr;
    return daemon::lifecycle::pulse_context_for_shutdown(manifest, id, adapter_dir, *home,
                                                         daemon::lifecycle::live_context_for_daemon());
}

// Narrows the pulse result to the two flags printed by api_shutdown and passes an error text on
// unchanged.
std::expected<SignoffResult, std::string> live_signoff(brain::pulse::PulseContext& host,
                                                       const std::optional<std::string>& session_id) {
    auto done = brain::pulse::signoff(host, session_id);
    if (!done) return std::unexpected(done.error());
    return SignoffResult{done->echo_ran, done->signed_off};
}

// Returns 1 just when a live signoff fails; in that case the ready marker is not removed here.
int api_shutdown(std::string_view id, const std::optional<runtime::manifest::Manifest>& manifest,
                 const std::optional<std::filesystem::path>& adapter_dir) {
    // Nothing here is not an error: the signoff accepts an absent session id.
    const auto session = endpoint_session_id(id);
    auto live = live_host_for(manifest, id, adapter_dir);
    if (!live) {
        // Best effort: if the directory cannot be named or the marker cannot be removed, the soft
        // stop is still reported with 0.
        if (auto root = store::endpoint_root_dir())
            if (auto dir = store::endpoint_dir_in(*root, id))
                (void)sys::remove_file(store::ready_marker_in(*dir));
        (void)proto::emit_line(fmt::format("SHUTDOWN:{} (non-live soft-stop)", id));
        return 0;
    }
    auto signed_off = live_signoff(*live, session);
    if (!signed_off) {
        (void)proto::emit_line(fmt::format("SHUTDOWN_FAIL:{}: {}", id, signed_off.error()));
        return 1;
    }
    (void)proto::emit_line(fmt::format("SHUTDOWN:{} echo_ran={} signed_off={}", id, signed_off->echo_ran,
                                       signed_off->signed_off));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_shutdown(Command& cmd) {
    cmd.arg(positional(&Shutdown::id).required());
    auth_flags_define(cmd);
    cmd.about(
        "Graceful live-agent signoff: run the final context save BEFORE teardown, then soft-stop. The `vyn "
        "shutdown` lifecycle path");
}

}  // namespace vyn::cli::api_verb
