#pragma once
// Names in request paths turned into node ids, from the registry files the
// brain's registry host writes: the daemon's web routes and proxy read them
// here, having no host at hand. Both only read, take no lock, and read a
// missing store as empty and a registry file that is missing, too large or
// does not parse as an empty registry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::net::registry {

// The node whose display label in some subnet is `name`: the registry's label
// for a roster member, else the member's roster label; subnets in the order of
// "subnet.json", members in roster order. A label equal byte for byte wins
// wherever it is; failing that, the first equal with ASCII case ignored, since
// the links the web pages make lower-case the label and a node name is a host
// name, which has no case.
std::optional<std::string> registry_resolve_node_label(const std::filesystem::path& home,
                                                       std::string_view name);

// The node of the first row that the first subnet holding the endpoint id
// records for it.
std::optional<std::string> registry_endpoint_node(const std::filesystem::path& home,
                                                  std::string_view endpoint_id);

}  // namespace vyn::net::registry
