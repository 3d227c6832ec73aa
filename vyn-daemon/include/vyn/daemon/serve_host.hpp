#pragma once
// The daemon's serve host: the one answerer of serve requests and the one
// writer of the serving registry (serve/registry under the home). Requests
// come over the seed socket (`serve_handle_request_payload`), from the brain's
// answer to a peer's serve-for, and once from the daemon's start-up
// (`serve_reconcile_at_start`). It keeps no state between requests: each one
// that touches the registry takes the registry's lock, loads, changes and
// saves it, and lets go; the lock holds across processes, so the daemon's seed
// threads and the brain never lose each other's changes.
//
// Two questions need no registry and never wait for its lock: the docs
// server's bound port (`DOCS_PORT`, published by the docs server) and the LAN
// bootstrap listener, which the host reaches through `ServeLanOps`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vyn/daemon/serve_client.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::daemon {

// The host's own failure texts.
inline constexpr std::string_view serve_attach_name_text =
    "SERVE_ATTACH_NAME: the attachment path has no usable file name";
inline constexpr std::string_view serve_scope_lost_text = "SERVE_SCOPE_LOST: the entry vanished between add and scope";
inline constexpr std::string_view input_path_home_unavailable_text = "INPUT_PATH_HOME_UNAVAILABLE";
inline constexpr std::string_view lan_bootstrap_not_up_code = "LAN_BOOTSTRAP_NOT_UP";
inline constexpr std::uint16_t lan_bootstrap_fallback_port = 5470;

// The requests of one serve call, against the registry of `home`, at `now_ms`
// (milliseconds since the epoch, the stamp of new entries and the clock of
// input-reference windows). A failed request leaves the registry file as it
// was. The error's text is what a seed-socket sender sees (in `Refused`).
std::expected<ServeResult, store::IoError> serve_apply(const std::filesystem::path& home,
                                                       const ServeRequest& request, std::uint64_t now_ms);
// The same with this process's home and the system clock; a clock before the
// epoch is an error.
std::expected<ServeResult, store::IoError> serve_apply_now(const ServeRequest& request);

// The seed socket's hook: a "serve_request" payload in, the "serve_result"
// payload out. Every payload is answered with a result: one that does not read
// as a request, and every failure, is `Refused` with its text.
nlohmann::ordered_json serve_handle_request_payload(const nlohmann::ordered_json& payload);

// Start-up's reconcile of adapter web roots; only its error.
std::expected<void, store::IoError> serve_reconcile_at_start(const std::filesystem::path& home,
                                                             std::uint64_t now_ms);

// The port a LanBootstrap without one asks for: 0 while
// VYN_TEST_EPHEMERAL_ADVISORY_PORTS is exactly "1", else VYN_LAN_BOOTSTRAP_PORT
// when it reads as a port, else daemon.json's lan_bootstrap_port, else 5470.
std::uint16_t lan_bootstrap_default_port();

// ---- DOCS_PORT ----

// The docs server's bound port; none while no docs server is reachable.
std::optional<std::uint16_t> docs_bound_port();
// The docs server's only write: its port once bound, 0 when it ends.
void docs_port_publish(std::uint16_t port);
// Why this run has no docs listener (its bind failure and the fix), for the
// callers that ask for the port; none while nothing failed.
std::optional<std::string> docs_listener_failure();
void docs_listener_failure_publish(std::optional<std::string> text);

// ---- The LAN bootstrap listener, as the host reaches it ----

// What the listener answers. The daemon installs the listener's operations
// once at start-up; a process that has none installed (a host tested on its
// own) refuses every LAN request with `lan_bootstrap_absent_text`.
struct ServeLanOps {
    // Starts the listener on the port (0: any free port), or reports the one
    // already running (already_up); a refusal text otherwise.
    std::function<std::expected<serve_outcome::LanUp, std::string>(const std::filesystem::path& home,
                                                                   std::uint16_t port)>
        start;
    // True when a running listener was stopped, false when none ran; a text
    // when the listener's state cannot be used.
    std::function<std::expected<bool, std::string>()> stop;
    // The running listener, or none.
    std::function<std::optional<serve_outcome::LanUp>()> status;
};
inline constexpr std::string_view lan_bootstrap_absent_text =
    "no LAN bootstrap listener runs in this process; nothing was started";
void serve_lan_ops_install(ServeLanOps ops);

}  // namespace vyn::daemon
