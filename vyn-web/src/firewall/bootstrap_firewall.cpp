#include "vyn/web/firewall/bootstrap_firewall.hpp"

#include "vyn/proto/tunables.hpp"
#include "vyn/web/firewall/admission_pair.hpp"

namespace vyn::web {

namespace {

bool identity_acceptable(const std::filesystem::path& binder, std::uint16_t port) {
    return binder.is_absolute() && port != 0;
}

}  // namespace

BootstrapFirewallPlatform unmanaged_firewall_platform() {
    BootstrapFirewallPlatform p;
    p.verify = [](const std::filesystem::path&, std::uint16_t) -> std::expected<bool, std::string> {
        return std::unexpected(std::string(firewall_unmanaged_text));
    };
    p.reconcile = [](const std::filesystem::path&, std::uint16_t) -> std::expected<void, std::string> {
        return std::unexpected(std::string(firewall_unmanaged_text));
    };
    p.cleanup = []() -> std::expected<void, std::string> {
        return std::unexpected(std::string(firewall_unmanaged_text));
    };
    // Nothing was ever written, so nothing remains.
    p.is_clean = []() -> std::expected<bool, std::string> { return true; };
    p.cleanup_command = [] { return std::string(firewall_unmanaged_text); };
    return p;
}

BootstrapFirewallPlatform netsecurity_firewall_platform(std::shared_ptr<NetSecurityRunner> runner) {
    BootstrapFirewallPlatform p;
    p.verify = [runner](const std::filesystem::path& binder, std::uint16_t port) {
        return verify_bootstrap_admission(*runner, binder.string(), port);
    };
    p.reconcile = [runner](const std::filesystem::path& binder, std::uint16_t port) {
        return reconcile_bootstrap_admission(*runner, binder.string(), port);
    };
    p.cleanup = [runner] { return cleanup_bootstrap_rules(*runner); };
    p.is_clean = [runner] { return bootstrap_rules_clean(*runner); };
    p.cleanup_command = [] { return bootstrap_cleanup_command(); };
    return p;
}

BootstrapFirewallPlatform bootstrap_firewall_platform() {
    return unmanaged_firewall_platform();
}

std::optional<std::string> firewall_mutation_disabled() {
    if (proto::tunable_on("VYN_INSTALL_NO_FIREWALL")) return std::string(firewall_opt_out_text);
    return std::nullopt;
}

std::expected<bool, std::string> admission_verify(const std::filesystem::path& binder, std::uint16_t port,
                                                  const BootstrapFirewallPlatform& platform) {
    if (!identity_acceptable(binder, port)) return std::unexpected(std::string(firewall_identity_text));
    return platform.verify(binder, port);
}

std::expected<void, std::string> admission_reconcile(const std::filesystem::path& binder, std::uint16_t port,
                                                     const BootstrapFirewallPlatform& platform) {
    if (auto disabled = firewall_mutation_disabled()) return std::unexpected(*disabled);
    if (!identity_acceptable(binder, port)) return std::unexpected(std::string(firewall_identity_text));
    return platform.reconcile(binder, port);
}

std::expected<void, std::string> admission_cleanup(const BootstrapFirewallPlatform& platform) {
    if (auto disabled = firewall_mutation_disabled()) return std::unexpected(*disabled);
    return platform.cleanup();
}

std::expected<bool, std::string> admission_is_clean(const BootstrapFirewallPlatform& platform) {
    return platform.is_clean();
}

std::string admission_cleanup_command(const BootstrapFirewallPlatform& platform) {
    return platform.cleanup_command();
}

}  // namespace vyn::web
