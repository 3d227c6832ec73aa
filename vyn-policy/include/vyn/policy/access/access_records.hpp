// The records of a node's access policy, "access.json" in the trust directory:
// who a rule is about, what it settles on which surfaces, the open or closed
// postures of an endpoint, the node and captured subnets, and the whole store
// with its load state. Also the small operations over rules and postures that
// evaluation, editing and the rule listings share, and the texts they print.
// The stored form (reading and writing) is in access_store.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/stamps.hpp"

namespace vyn::policy::access {

// The posture of a surface, or of all surfaces: "open" or "closed".
using store::AccessMode;

enum class RuleDecision { Allow, Deny };
enum class OriginQualifier { Any, User, Agent };
enum class Provenance { Manual, KnockApprove, CodeRedeem };

std::string_view rule_decision_word(RuleDecision);        // "allow", "deny"
std::string_view origin_qualifier_word(OriginQualifier);  // "any", "user", "agent"
// "manual", "knock-approve", "code-redeem"
std::string_view provenance_word(Provenance);

// Whom a rule is about; `value` is the sender endpoint id, the node id or the
// subnet name. Listed in the order rules are tried: most specific first.
struct Subject {
    enum class Kind { SenderEndpoint, Node, SubnetWildcard } kind = Kind::SenderEndpoint;
    std::string value;

    static Subject sender_endpoint(std::string id) { return {Kind::SenderEndpoint, std::move(id)}; }
    static Subject node(std::string id) { return {Kind::Node, std::move(id)}; }
    static Subject subnet_wildcard(std::string name) { return {Kind::SubnetWildcard, std::move(name)}; }
    bool operator==(const Subject&) const = default;
};

// "sender-endpoint", "node", "subnet-wildcard"
std::string_view subject_kind_word(Subject::Kind);

struct AccessRule {
    Subject subject;
    std::vector<std::string> surfaces;  // empty: every surface
    OriginQualifier origin = OriginQualifier::Any;
    Provenance provenance = Provenance::Manual;
    RuleDecision decision = RuleDecision::Allow;
    bool operator==(const AccessRule&) const = default;
};

struct Modes {
    std::optional<AccessMode> all;                  // the blanket mode
    std::map<std::string, AccessMode> per_surface;  // byte-wise key order
    bool empty() const { return !all && per_surface.empty(); }
    bool operator==(const Modes&) const = default;
};

// The node-wide rules and postures, covering every endpoint of this node.
struct NodeAcl {
    std::vector<AccessRule> rules;
    Modes modes;
    bool empty() const { return rules.empty() && modes.empty(); }
    bool operator==(const NodeAcl&) const = default;
};

struct EndpointAcl {
    std::string endpoint;
    std::vector<AccessRule> rules;
    Modes modes;
    bool operator==(const EndpointAcl&) const = default;
};

// The posture this node holds for the members of one subnet.
struct CapturedSubnetModes {
    std::string subnet;
    Modes modes;
    bool operator==(const CapturedSubnetModes&) const = default;
};

// The older allow-list form of an endpoint's policy; a load turns it into rules.
struct AccessEntry {
    std::string endpoint;
    std::vector<std::string> nodes;
    bool operator==(const AccessEntry&) const = default;
};

// Why access.json could not be read or written.
struct AccessStoreError {
    std::string path;  // the file's path as shown
    std::string message;
    std::string text() const;  // "access store unreadable at {path}: {message}"
    bool operator==(const AccessStoreError&) const = default;
};

// Never stored. Fresh: built in memory or just minted; Loaded: read from the
// file; Husk: stands in for a file that failed to load, and refuses to be saved.
enum class AccessLoadState { Fresh, Loaded, Husk };

struct AccessStore {
    std::uint32_t version = 0;
    std::vector<EndpointAcl> endpoints;  // at most one per endpoint id
    NodeAcl node;
    std::vector<CapturedSubnetModes> captured_subnets;  // one row per subnet name
    std::vector<AccessEntry> entries;
    std::optional<bool> endpoints_can_grant_nodes;

    AccessLoadState load_state = AccessLoadState::Fresh;
    std::optional<AccessStoreError> husk_error;  // Husk only
    bool operator==(const AccessStore&) const = default;
};

// The store that holds nothing (version 0, Fresh).
AccessStore access_store_default();

// Words and small predicates.
// "agent" when the sender is an agent, else "user".
std::string_view origin_word(bool sender_is_agent);
// False only for the word "user" exactly: an absent or unknown word counts as an agent.
bool origin_is_agent(std::optional<std::string_view> origin);
// Any admits every sender; User only people; Agent only agents.
bool origin_admits(OriginQualifier origin, bool sender_is_agent);
// An empty list covers everything; names compare ignoring ASCII case.
bool rule_covers_surface(const AccessRule& rule, std::string_view surface);
// The endpoint id, or "node" for node scope.
std::string rule_scope_label(const std::optional<std::string>& scope);

// Postures of one Modes record.
// The per-surface entry: the exact key, else the first key (in key order) equal ignoring ASCII case.
std::optional<AccessMode> surface_mode(const Modes& modes, std::string_view surface);
// The mode a Modes gives for a surface: its per-surface entry, else (unless the
// surface is on by default) the blanket mode.
std::optional<AccessMode> modes_mode_for(const Modes& modes, std::string_view surface);
// Removes every entry whose key equals the surface ignoring ASCII case; true when one went.
bool clear_surface_mode(Modes& modes, std::string_view surface);
// Replaces every entry equal ignoring ASCII case by one under the caller's spelling.
void set_surface_mode(Modes& modes, std::string_view surface, AccessMode mode);
void set_all_mode(Modes& modes, AccessMode mode);

// The command that removes a rule, printed beside it in listings, e.g.
// "vyn endpoint access remove e1 --surfaces MSG,WEB --node abc --origin user".
// `scope` is "node" for the node-wide rules, else the endpoint id.
std::string access_remove_command_text(std::string_view scope, const AccessRule& rule);

// "ACCESS_HUSK_UNWRITABLE: refusing to write {path} from an empty document — ..."
std::string husk_unwritable_message(std::string_view path, std::string_view read_error);

// One ACCESS_SURFACE_RETIRED line per distinct retired surface the store names
// in a rule or a per-surface mode.
std::vector<std::string> retired_surfaces_in_use(const AccessStore& store);

}  // namespace vyn::policy::access
