// Every access rule of this node in printable form: one RulesetRow per rule,
// the node labels that name the nodes rules are about, and the ruleset table.
// The engine room's briefing prints the table; `vyn endpoint access` prints it
// too and writes the rows under `--json`.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/policy/access/access_records.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::policy::briefing {

struct RulesetRow {
    std::string scope;                         // "node", or the endpoint id
    std::string tier;                          // "node-rule" or "endpoint-rule"
    std::string subject;                       // "endpoint:{id}", "node:{node id}" or "subnet:{name}"
    std::optional<std::string> subject_label;  // a node subject's label
    std::string surface;                       // "every", or the names joined with ","
    std::string decision;
    std::optional<std::string> origin;  // "user" or "agent"; none for any origin
    std::string provenance;
    std::string remove;  // the command that removes the rule
    // Field by field in this order, texts by their bytes, none before a value.
    auto operator<=>(const RulesetRow&) const = default;
    bool operator==(const RulesetRow&) const = default;
};

// Keys in field order; an absent label or origin is left out.
nlohmann::ordered_json ruleset_row_json(const RulesetRow& row);

// Node id (64 hex characters) to the label shown for it.
using NodeLabelMap = std::map<std::string, std::string, std::less<>>;

// Each roster member's key to its label (later members win); then this node's
// own id, when known, to the computer name, when there is one.
NodeLabelMap node_label_map_from(const store::RosterStore& roster,
                                 const std::optional<std::string>& own_node_id,
                                 const std::optional<std::string>& computer_name);
// The same from the home's roster, node key and this machine's host name.
NodeLabelMap node_label_map();

inline constexpr std::string_view ruleset_scope_node = "node";
inline constexpr std::string_view ruleset_tier_node = "node-rule";
inline constexpr std::string_view ruleset_tier_endpoint = "endpoint-rule";

RulesetRow ruleset_row(std::string_view scope, std::string_view tier, const access::AccessRule& rule,
                       const NodeLabelMap& labels);

// Which rules to list: the scope ("node" or the endpoint id) and the rule.
// An empty filter keeps every rule.
using RuleFilter = std::function<bool(std::string_view scope, const access::AccessRule& rule)>;
// The node rules and every endpoint's rules that the filter keeps, sorted.
std::vector<RulesetRow> ruleset_rows(const access::AccessStore& store, const NodeLabelMap& labels,
                                     const RuleFilter& filter = {});

// The seven-column table; widths count characters, not bytes. A label is
// peer data: its control characters are written escaped, and every cell's
// "|" as "\|", so no cell can start a line or a column of its own.
std::string ruleset_table(const std::vector<RulesetRow>& rows);

}  // namespace vyn::policy::briefing
