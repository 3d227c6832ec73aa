#pragma once
// Names in the local web server's request paths turned into node ids, from the
// registry files the brain's host writes (the daemon has no host at hand).
// Both only read, take no lock, and read a missing store as empty and a
// registry file that is missing or does not parse as an empty registry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::brain::registryhost {

// The node whose display label in some subnet is exactly `name`: the
// registry's label for a roster member, else the member's roster label. The
// first subnet of "subnet.json" that has one wins, and within it the first
// member in roster order.
std::optional<std::string> registry_resolve_node_label(const std::filesystem::path& home,
                                                       std::string_view name);

// The node of the first row that the first subnet holding the endpoint id
// records for it.
std::optional<std::string> registry_endpoint_node(const std::filesystem::path& home,
                                                  std::string_view endpoint_id);

}  // namespace vyn::brain::registryhost
