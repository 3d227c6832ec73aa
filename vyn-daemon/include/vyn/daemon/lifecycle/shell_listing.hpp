// The pieces of the shell listing: an instance's live status, which
// registered adapters this node can instantiate and with which scope, and the
// text of each listed line. Names reach a terminal, and some come from other
// nodes, so control characters in them are replaced when a line is made.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
}
namespace vyn::runtime::registry {
struct AdapterRecord;
}
namespace vyn::net::registry {
struct SubnetRegistry;
}

namespace vyn::daemon::lifecycle {

using ShellInstance = std::pair<std::string, store::ShellInfo>;
using RegisteredAdapter = std::pair<runtime::registry::AdapterRecord, runtime::manifest::Manifest>;

struct ShellOffer {
    std::string name;
    runtime::manifest::Broadcast broadcast = runtime::manifest::Broadcast::Subnet;
    bool operator==(const ShellOffer&) const = default;
};

struct RemoteShellOffer {
    std::string name;
    std::string node;
    bool operator==(const RemoteShellOffer&) const = default;
};

// "subnet", "same-node", "none".
std::string_view broadcast_scope_word(runtime::manifest::Broadcast broadcast);

ShellInstance shell_status_refresh(const std::filesystem::path& endpoint_root, std::string_view owner,
                                   ShellInstance instance);
bool adapter_is_shell_kind(const RegisteredAdapter& adapter);
std::optional<ShellOffer> shell_adapter_offer(const RegisteredAdapter& adapter);
const std::string& shell_offer_name(const ShellOffer& offer);

std::string shell_instance_line(const ShellInstance& instance);
std::string shell_offer_line(const ShellOffer& offer);
std::string remote_shell_offer_line(const RemoteShellOffer& offer);

// What an endpoint is told about shells: its own instances, the shell
// adapters this node can instantiate, and those other nodes advertise.
struct ShellListing {
    std::vector<ShellInstance> instances;
    std::vector<ShellOffer> local_adapters;
    std::vector<RemoteShellOffer> remote_adapters;
};
std::vector<std::string> shell_list_lines(const ShellListing& listing);
// The shell context block, one titled section per non-empty list and no
// trailing line break; none when all three lists are empty.
std::optional<std::string> shell_list_text(std::string_view endpoint_id, const ShellListing& listing);

// The listing an endpoint is told about at session start: its instances (with
// their live status), every registered shell adapter with its scope, and, when
// this node's id is given, the shell adapters that other nodes' entries in the
// registries advertise (each adapter and node once, in registry order).
ShellListing shell_listing_of(const std::filesystem::path& endpoint_root, std::string_view owner,
                              const std::vector<RegisteredAdapter>& adapters,
                              const std::vector<net::registry::SubnetRegistry>& registries,
                              std::optional<std::string_view> own_node);
// That listing's shell context block, or none.
std::optional<std::string> shells_brief(const std::filesystem::path& endpoint_root, std::string_view owner,
                                        const std::vector<RegisteredAdapter>& adapters,
                                        const std::vector<net::registry::SubnetRegistry>& registries,
                                        std::optional<std::string_view> own_node);

// A value as it may be shown: C0, DEL and C1 control characters become U+FFFD.
std::string listing_safe_text(std::string_view text);

}  // namespace vyn::daemon::lifecycle
