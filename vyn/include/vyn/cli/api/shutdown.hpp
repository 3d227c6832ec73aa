// `vyn api shutdown`: the soft stop a hook or the agent asks for at the end
// of a session. An endpoint whose adapter runs a long-lived agent is signed
// off by its live host; any other endpoint only withdraws its readiness.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::runtime::manifest {
struct Manifest;
}
namespace vyn::brain::pulse {
struct PulseContext;
}

namespace vyn::cli::api {

// The live host of an endpoint: its pulse context.
using LiveHost = std::unique_ptr<brain::pulse::PulseContext>;

// The record's session id when it reads and is not empty.
std::optional<std::string> endpoint_session_id(std::string_view id);

// None without a manifest or when the manifest declares no
// `[session.psyche_init]`; built from the home's daemon.json.
LiveHost live_host_for(const std::optional<runtime::manifest::Manifest>& manifest, std::string_view id,
                       const std::optional<std::filesystem::path>& adapter_dir);

struct SignoffResult {
    bool echo_ran = false;
    bool signed_off = false;
    bool operator==(const SignoffResult&) const = default;
};
std::expected<SignoffResult, std::string> live_signoff(brain::pulse::PulseContext& host,
                                                       const std::optional<std::string>& session_id);

// The body after the caller proof: SHUTDOWN on standard error and 0, or
// SHUTDOWN_FAIL and 1 when a live host's sign-off fails.
int api_shutdown(std::string_view id, const std::optional<runtime::manifest::Manifest>& manifest,
                 const std::optional<std::filesystem::path>& adapter_dir);

}  // namespace vyn::cli::api
