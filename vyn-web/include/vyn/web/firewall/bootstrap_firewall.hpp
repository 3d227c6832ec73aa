#pragma once
// The platform-neutral face of the bootstrap admission, as the command line's
// `vyn serve lan` and its elevated `lan-firewall` helper call it: the operator
// opt-out (VYN_INSTALL_NO_FIREWALL, any value) forbids every change, the
// listener identity the daemon reported is checked, and only then does the
// platform act. Each operation returns its value or one failure text and
// prints nothing of its own.
//
// Only Windows has an admission to manage (the NetSecurity form,
// admission_pair.hpp). On this platform the host firewall is not managed: the
// checks above still hold, verify, reconcile and cleanup then answer
// `firewall_unmanaged_text`, and nothing remains to clean.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/web/firewall/netsecurity_scripts.hpp"

namespace vyn::web {

inline constexpr std::string_view firewall_opt_out_text = "VYN_INSTALL_NO_FIREWALL disables host firewall mutation";
inline constexpr std::string_view firewall_identity_text = "broker did not supply an absolute binder and actual TCP port";
inline constexpr std::string_view firewall_unmanaged_text = "bootstrap firewall: not managed on this platform";

// What a platform does once the neutral checks have passed.
struct BootstrapFirewallPlatform {
    std::function<std::expected<bool, std::string>(const std::filesystem::path& binder, std::uint16_t port)> verify;
    std::function<std::expected<void, std::string>(const std::filesystem::path& binder, std::uint16_t port)>
        reconcile;
    std::function<std::expected<void, std::string>()> cleanup;
    std::function<std::expected<bool, std::string>()> is_clean;
    std::function<std::string()> cleanup_command;
};

// This platform's: manages nothing.
BootstrapFirewallPlatform unmanaged_firewall_platform();
// The Windows form, over a NetSecurity runner (PowerShellRunner in production).
BootstrapFirewallPlatform netsecurity_firewall_platform(std::shared_ptr<NetSecurityRunner> runner);
// The platform of this build.
BootstrapFirewallPlatform bootstrap_firewall_platform();

// The opt-out's text while VYN_INSTALL_NO_FIREWALL is set (to any value, empty too).
std::optional<std::string> firewall_mutation_disabled();

// Identity check, then the platform; reads, so the opt-out does not apply.
std::expected<bool, std::string> admission_verify(const std::filesystem::path& binder, std::uint16_t port,
                                                  const BootstrapFirewallPlatform& platform);
// Opt-out, identity check, then the platform.
std::expected<void, std::string> admission_reconcile(const std::filesystem::path& binder, std::uint16_t port,
                                                     const BootstrapFirewallPlatform& platform);
// Opt-out, then the platform.
std::expected<void, std::string> admission_cleanup(const BootstrapFirewallPlatform& platform);
// The platform alone: no rule of a reserved name remains anywhere.
std::expected<bool, std::string> admission_is_clean(const BootstrapFirewallPlatform& platform);
std::string admission_cleanup_command(const BootstrapFirewallPlatform& platform);

}  // namespace vyn::web
