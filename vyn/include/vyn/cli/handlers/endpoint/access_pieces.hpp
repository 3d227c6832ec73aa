// The small pieces the access verbs and views share: turning a typed node into
// its key, when the writer's side checks run, the retired words of `vyn
// endpoint access`, the index that labels known endpoints with their node and
// subnets, the DISCOVER report lines, and the machines an access question is
// put to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/cli/handlers/access_checks.hpp"
#include "vyn/policy/access/access_records.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::cli {

// Node id (64 hex characters) to node name, ordered by id: every roster
// member, then this node under its computer name when it has a key.
using KnownNodes = std::map<std::string, std::string, std::less<>>;
KnownNodes known_nodes_load();

// A 64-hex text as typed (its case kept), "self" as the own id, or the one
// known node of exactly that name; else one of three refusal lines.
std::expected<std::string, std::string> resolve_node_subject(std::string_view text,
                                                             const std::optional<std::string>& own_id,
                                                             const KnownNodes& known);
// The same against this node's key (never created) and its known nodes, the
// key lower-cased: a rule stores a node by its lower-case key, and revoke and
// remove must find it whatever case was typed.
std::expected<std::string, std::string> access_node_subject(std::string_view text);

// The grant-effect check runs only for an endpoint-verb allow that adds a
// rule to an endpoint's chain.
bool grant_effect_check_applies(bool node_verb, bool remove, bool deny, const std::optional<std::string>& endpoint);

// Why a DISCOVER allow on the engine room still tells nobody.
struct EngineRoomNobodyListed {
    bool operator==(const EngineRoomNobodyListed&) const = default;
};
struct EngineRoomNotListed {
    std::string node;
    bool operator==(const EngineRoomNotListed&) const = default;
};
struct EngineRoomPostureWithholds {
    bool operator==(const EngineRoomPostureWithholds&) const = default;
};
using EngineRoomGap = std::variant<EngineRoomNobodyListed, EngineRoomNotListed, EngineRoomPostureWithholds>;

// Only for an allow that covers DISCOVER: an empty whitelist, else a node
// subject the whitelist does not name, else an offline engine room.
std::optional<EngineRoomGap> engine_room_discover_gap(const policy::access::AccessRule& rule,
                                                      const std::vector<std::string>& advertise_to, bool offline);
// The ER_DISCOVER_CONJUNCTION text for a gap.
std::string render_engine_room_conjunction(const EngineRoomGap& gap, bool offline);

// The FORK_WITHOUT_DISCOVER warning; nothing for no finding.
std::optional<std::string> fork_without_discover_text(const ForkWithoutResolve& finding, std::string_view endpoint);

// The retired sub-words of `vyn endpoint access`, matched exactly.
std::optional<std::string_view> retired_access_verb_hint(std::string_view word);
std::string access_verb_retired_line(std::string_view word, std::string_view hint);

// An endpoint's home node label and the subnets whose registry lists it.
struct AccessRosterIndexEntry {
    std::string node_label;
    std::vector<std::string> subnets;
    bool operator==(const AccessRosterIndexEntry&) const = default;
};
using AccessRosterIndex = std::map<std::string, AccessRosterIndexEntry, std::less<>>;
// Local perches carry this node's label; then each subnet of the store that
// the registry snapshot holds adds its non-Offline rows (first node seen wins).
AccessRosterIndex access_roster_index();
AccessRosterIndex access_roster_index_in(const std::filesystem::path& home, std::string_view own_label);

// A rule about a subject node for `endpoint`, or the rule builder's refusal.
struct NodeRule {
    policy::access::AccessRule rule;
    std::string endpoint;
};
std::expected<NodeRule, std::string> node_rule_build(std::string_view endpoint, std::string_view node,
                                                     const std::optional<std::string>& surfaces,
                                                     const std::optional<std::string>& origin);

// Whether the policy still lets `node` DISCOVER `endpoint`, given the subnets
// it shares with this node.
bool discover_still_open(const policy::access::AccessStore& store, std::string_view endpoint, std::string_view node);
std::optional<std::string> discover_unchanged_line(std::string_view endpoint, bool still_open);
// ACCESS_LOCKED, then the DISCOVER line when there is one.
std::vector<std::string> access_locked_lines(std::string_view endpoint, bool still_open);

// The machines an access question about a target is put to.
struct AccessTargetSpec {
    enum class Kind : std::uint8_t { ByName = 0, ByNode = 1, BySubnet = 2 } kind = Kind::ByName;
    std::string value;
};
std::expected<std::vector<std::string>, std::string> access_target_nodes(const AccessTargetSpec& target,
                                                                         const store::RosterStore& roster,
                                                                         const std::filesystem::path& home);

// " --qualifier {}", or none.
std::optional<std::string> qualifier_suffix(const std::optional<std::string>& qualifier);
// This node's id from an existing node key; never creates one.
std::optional<std::string> local_node_id_if_keyed();

// Whether a listed rule is about the requested subject: equal subject, and
// the requested tier (when one is) equal to the row's, or the row is the node tier.
bool rule_matches(const policy::access::Subject& requested, const std::optional<std::string>& requested_tier,
                  std::string_view row_tier, const policy::access::AccessRule& rule);

}  // namespace vyn::cli
