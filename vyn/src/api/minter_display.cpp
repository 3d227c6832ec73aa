#include "vyn/cli/api/minter_display.hpp"

#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/proto/lower_case.hpp"

namespace vyn::cli::api {

std::optional<std::string> known_node_label_by_prefix(const KnownNodeLabels& known, std::string_view node_text) {
    const std::string* label = nullptr;
    for (auto it = known.lower_bound(node_text); it != known.end() && it->first.starts_with(node_text); ++it) {
        // A second match makes the node part ambiguous.
        if (label) return std::nullopt;
        label = &it->second;
    }
    if (!label) return std::nullopt;
    return *label;
}

std::string minter_display(std::string_view minter, const KnownNodeLabels& known) {
    const auto at = minter.find('@');
    if (at == std::string_view::npos) return std::string(minter);
    const auto id = minter.substr(0, at);
    const auto node = minter.substr(at + 1);
    auto label = known_node_label_by_prefix(known, proto::full_lower_case(node));
    if (!label) return std::string(minter);
    // The short form keeps the node part as written, not the matched key.
    return std::string(id) + "@" + net::registry::node_display_name(node, std::string_view(*label));
}

store::DispatchResult bare_midturn_result(std::string_view endpoint, std::uint64_t at_ms) {
    return store::DispatchResult{std::string(endpoint), std::nullopt,
                                 store::DispatchStatus::seal_refused("SEAL_BARE_MIDTURN"), at_ms};
}

}  // namespace vyn::cli::api
