#include "vyn/daemon/lifecycle/shell_listing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/net/registry/registry_records.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/record.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::daemon::lifecycle {

std::string listing_safe_text(std::string_view text) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += replacement;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += replacement;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string_view broadcast_scope_word(runtime::manifest::Broadcast broadcast) {
    switch (broadcast) {
        case runtime::manifest::Broadcast::Subnet:
            return "subnet";
        case runtime::manifest::Broadcast::SameNode:
            return "same-node";
        case runtime::manifest::Broadcast::None:
            return "none";
    }
    return "none";
}

ShellInstance shell_status_refresh(const std::filesystem::path& endpoint_root, std::string_view owner,
                                   ShellInstance instance) {
    auto dir = store::shell_entry_path(endpoint_root, owner, instance.first);
    if (!dir) return instance;
    instance.second.status = store::shell_status_text(*dir, instance.second);
    return instance;
}

bool adapter_is_shell_kind(const RegisteredAdapter& adapter) {
    return adapter.first.kind == runtime::manifest::AdapterKind::Shell;
}

std::optional<ShellOffer> shell_adapter_offer(const RegisteredAdapter& adapter) {
    const auto& shell = adapter.second.shell;
    if (!shell || !shell->broadcast || *shell->broadcast == runtime::manifest::Broadcast::None)
        return std::nullopt;
    return ShellOffer{adapter.first.name, *shell->broadcast};
}

const std::string& shell_offer_name(const ShellOffer& offer) {
    return offer.name;
}

std::string shell_instance_line(const ShellInstance& instance) {
    const auto& info = instance.second;
    if (info.alias)
        return fmt::format("{} \u2192 {} ({}), {}", listing_safe_text(*info.alias),
                           listing_safe_text(instance.first), listing_safe_text(info.adapter_name),
                           listing_safe_text(info.status));
    return fmt::format("{} ({}), {}", listing_safe_text(instance.first), listing_safe_text(info.adapter_name),
                       listing_safe_text(info.status));
}

std::string shell_offer_line(const ShellOffer& offer) {
    return fmt::format("{} (broadcast={})", listing_safe_text(offer.name),
                       broadcast_scope_word(offer.broadcast));
}

std::string remote_shell_offer_line(const RemoteShellOffer& offer) {
    // A node id is 64 hex characters; a shorter text is shown whole.
    return fmt::format("{} (on node {}\u2026)", listing_safe_text(offer.name),
                       listing_safe_text(std::string_view(offer.node).substr(0, 8)));
}

std::vector<std::string> shell_list_lines(const ShellListing& listing) {
    std::vector<std::string> lines;
    lines.reserve(listing.instances.size());
    for (const auto& instance : listing.instances)
        lines.push_back(shell_instance_line(instance));
    return lines;
}

std::optional<std::string> shell_list_text(std::string_view endpoint_id, const ShellListing& listing) {
    if (listing.instances.empty() && listing.local_adapters.empty() && listing.remote_adapters.empty())
        return std::nullopt;
    std::string text = fmt::format("shell context for {}:", listing_safe_text(endpoint_id));
    const auto section = [&text](std::string_view title, const std::vector<std::string>& lines) {
        if (lines.empty()) return;
        text += '\n';
        text += title;
        for (const auto& line : lines) {
            text += "\n  ";
            text += line;
        }
    };
    section("your shell instances (drive: vyn shell cmd <ref> <op> …):", shell_list_lines(listing));
    std::vector<std::string> local;
    for (const auto& offer : listing.local_adapters)
        local.push_back(shell_offer_line(offer));
    section("instantiable shell adapters on this node (vyn shell spawn <adapter>):", local);
    std::vector<std::string> remote;
    for (const auto& offer : listing.remote_adapters)
        remote.push_back(remote_shell_offer_line(offer));
    section("shell adapters on other subnet nodes (discovery only — cross-node spawn is deferred):", remote);
    return text;
}

ShellListing shell_listing_of(const std::filesystem::path& endpoint_root, std::string_view owner,
                              const std::vector<RegisteredAdapter>& adapters,
                              const std::vector<net::registry::SubnetRegistry>& registries,
                              std::optional<std::string_view> own_node) {
    ShellListing listing;
    for (auto& entry : store::shell_list(endpoint_root, owner))
        listing.instances.push_back(shell_status_refresh(endpoint_root, owner, ShellInstance{entry.name, entry.info}));
    for (const auto& adapter : adapters) {
        if (!adapter_is_shell_kind(adapter) || !adapter.second.shell) continue;
        listing.local_adapters.push_back(ShellOffer{
            adapter.first.name, adapter.second.shell->broadcast.value_or(runtime::manifest::Broadcast::None)});
    }
    if (!own_node) return listing;
    for (const auto& registry : registries)
        for (const auto& [id, instances] : registry.by_id)
            for (const auto& instance : instances) {
                if (instance.node == *own_node) continue;
                for (const auto& name : instance.shell_adapters) {
                    RemoteShellOffer offer{name, instance.node};
                    if (std::ranges::find(listing.remote_adapters, offer) == listing.remote_adapters.end())
                        listing.remote_adapters.push_back(std::move(offer));
                }
            }
    return listing;
}

std::optional<std::string> shells_brief(const std::filesystem::path& endpoint_root, std::string_view owner,
                                        const std::vector<RegisteredAdapter>& adapters,
                                        const std::vector<net::registry::SubnetRegistry>& registries,
                                        std::optional<std::string_view> own_node) {
    return shell_list_text(owner, shell_listing_of(endpoint_root, owner, adapters, registries, own_node));
}

}  // namespace vyn::daemon::lifecycle
