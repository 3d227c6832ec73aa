// Host firewall admission for the LAN bootstrap listener, the command line's
// side: after every `vyn serve lan` reply it observes whether the bootstrap-owned
// admission matches what the daemon reports and says so in one LAN_FIREWALL_
// line; asked for a change, it repairs (here when elevated, else through an
// elevated re-run of `vyn serve lan-firewall --broker <seed socket>`).
//
// The firewall itself is reached through `FirewallOps`, the bootstrap firewall
// operations of vyn-web. This platform's backend manages nothing: mutation is
// always disabled (so no elevated run is ever asked for), observing fails with
// that reason, and the clean check answers clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/web/firewall/bootstrap_firewall.hpp"

namespace vyn::cli {

struct FirewallOps {
    // The reason no change may be made, or none.
    std::function<std::optional<std::string>()> mutation_disabled;
    // Does the owned admission exist for exactly this executable and port?
    std::function<std::expected<bool, std::string>(const std::filesystem::path& binder, std::uint16_t port)>
        admission_observed;
    std::function<std::expected<void, std::string>(const std::filesystem::path& binder, std::uint16_t port)>
        reconcile_admission;
    std::function<std::expected<void, std::string>()> remove_admission;
    std::function<std::expected<bool, std::string>()> is_clean;
    // The command line that removes every owned resource when run elevated.
    std::function<std::string()> cleanup_command;
};

inline constexpr std::string_view firewall_unmanaged_reason = web::firewall_unmanaged_text;
inline constexpr std::string_view firewall_switch_reason = web::firewall_opt_out_text;

// The backend of this platform (see above).
FirewallOps platform_firewall_ops();

// Everything the procedure reaches outside itself.
struct LanFirewallEnv {
    FirewallOps ops;
    std::function<bool()> is_elevated;
    // This home's seed socket name, or the error text.
    std::function<std::expected<std::string, std::string>()> seed_socket_name;
    // This executable's path, the only binder an elevated run will admit.
    std::function<std::optional<std::filesystem::path>()> own_executable;
    // Starts this executable elevated with the arguments, without waiting.
    std::function<std::expected<void, std::string>(const std::vector<std::string>& args)> run_self_elevated;
    // The machine-wide lock file of the procedure.
    std::filesystem::path host_lock_path;
    std::chrono::milliseconds observe_timeout{10'000};
    std::function<void(std::string_view)> out;  // one line, standard output
    std::function<void(std::string_view)> err;  // one line, standard error
};

inline constexpr std::string_view firewall_host_lock_file = "/run/lock/vyn-core-bootstrap-firewall-v1.lock";

LanFirewallEnv default_lan_firewall_env();

// `vyn serve lan-firewall --broker <BROKER>`: 0 after RECONCILED or CLEAN, else 1.
int lan_firewall_broker(const LanFirewallEnv& env, std::string_view broker);
// After a `lan_up` reply.
void lan_firewall_after_up(const LanFirewallEnv& env, const std::optional<std::filesystem::path>& binder,
                           std::uint16_t port, bool bootstrap);
// After a `lan_stopped` reply to `--stop`.
void lan_firewall_after_stop(const LanFirewallEnv& env);
void request_elevated_firewall_run(const LanFirewallEnv& env);

}  // namespace vyn::cli
