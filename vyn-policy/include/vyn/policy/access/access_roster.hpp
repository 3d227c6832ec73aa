// The access posture as people read it: the one-line wording of a Modes
// record, and the roster of the ruled access entities of an endpoint or of the
// node (subnets, this node, other nodes, sender endpoints) as records for
// `--json` and as indented lines for the terminal. The command line's access
// views print them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/policy/access/access_records.hpp"

namespace vyn::policy::access {

// A subnet that rules name or whose posture this node captured.
struct RosterSubnet {
    std::string subnet;
    std::optional<std::string> mode;  // a modes_summary text
    std::size_t rules = 0;
    bool operator==(const RosterSubnet&) const = default;
};
// This node, listed when its own (or the endpoint's own) modes say anything.
struct RosterHomeNode {
    std::string node;
    std::string mode;
    bool operator==(const RosterHomeNode&) const = default;
};
struct RosterExternalNode {
    std::string node;
    std::size_t rules = 0;
    bool operator==(const RosterExternalNode&) const = default;
};
// A sender endpoint named by an endpoint's rules.
struct RosterEndpoint {
    std::string id;
    std::optional<std::string> node;
    std::vector<std::string> shared_subnets;
    std::size_t rules = 0;
    bool operator==(const RosterEndpoint&) const = default;
};
// Tagged by "kind": "subnet", "home-node", "external-node", "endpoint".
using RosterItem = std::variant<RosterSubnet, RosterHomeNode, RosterExternalNode, RosterEndpoint>;

// The JSON object of an item: "kind" first, then its fields in order; an
// absent mode or node and an empty shared_subnets are left out.
nlohmann::ordered_json roster_item_json(const RosterItem& item);

// Where a sender endpoint lives, as far as the caller knows.
struct EndpointLocation {
    std::optional<std::string> node;
    std::vector<std::string> shared_subnets;
};
using EndpointLocations = std::map<std::string, EndpointLocation, std::less<>>;

// "open (MSG closed)", "closed (DISCOVER open (default), WEB open (default))",
// "WEB open (pinned)", ...; none for a record that sets nothing.
std::optional<std::string> modes_summary(const Modes& modes);
// "{SURFACE} open (pinned)" for an open entry of a surface open by default,
// else "{SURFACE} {open|closed}".
std::string surface_mode_phrase(std::string_view surface, AccessMode mode);
// "1 access rule", else "{n} access rules".
std::string rule_count_phrase(std::size_t count);

// The node's roster: subnets, this node (named `node_name`), other nodes.
std::vector<RosterItem> node_access_roster(const NodeAcl& node,
                                           const std::vector<CapturedSubnetModes>& captured,
                                           std::string_view node_name);
// One endpoint's roster: subnets, this node, other nodes, sender endpoints.
std::vector<RosterItem> access_effect_roster(const std::vector<AccessRule>& rules, const Modes& modes,
                                             const std::vector<CapturedSubnetModes>& captured,
                                             std::string_view node_name, const EndpointLocations& locations);

// The sender endpoints the rules name: every endpoint's rules in store order,
// then the node's own rules; node and subnet subjects name none. A name is
// listed once per rule that carries it.
std::vector<std::string> access_rule_subjects(const AccessStore& store);

// One item's line, coloured (home node 36, other nodes 90) only with `colour`.
std::string roster_item_line(const RosterItem& item, bool colour);
// The header, then one indented line per item, or the no-entities line.
std::string render_access_roster(std::string_view header, const std::vector<RosterItem>& items, bool colour);

}  // namespace vyn::policy::access
