// The read-only access views: bare `vyn endpoint access` (the roster of each
// ruled endpoint, or a rule table under a selector) and bare `vyn node access`
// (the node tier). Both read a damaged store as empty, and say on standard
// error that they did, so an unreadable policy never reads as "no rules".
#include <fmt/format.h>

#include <algorithm>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/groups/endpoint_access_view.hpp"
#include "vyn/cli/groups/node.hpp"
#include "vyn/cli/handlers/endpoint/access_pieces.hpp"
#include "vyn/cli/handlers/endpoint/node_label.hpp"
#include "vyn/msg/roster.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_roster.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/surfaces.hpp"
#include "vyn/policy/briefing/ruleset_rows.hpp"

#include <nlohmann/json.hpp>

namespace vyn::cli {

namespace {

// Both views start here. The store comes back by value, and endpoint_access_view keeps pointers
// into its endpoint list, so the caller's copy must outlive them. The notice goes to standard
// error, which keeps standard output parseable when JSON was asked for.
policy::access::AccessStore avw_load() {
    auto store = policy::access::access_store_load_or_husk();
    if (store.load_state == policy::access::AccessLoadState::Husk && store.husk_error)
        print_stderr(fmt::format("ACCESS_DEGRADED: {}\n", store.husk_error->text()));
    return store;
}

// Tells a real endpoint name from a stray word. An id counts as known when the store has an ACL
// for it or the local roster has a row with that id. The store is asked first, so the roster is
// enumerated only for an id without an ACL.
bool avw_known(const policy::access::AccessStore& store, std::string_view endpoint) {
    if (policy::access::access_find_endpoint_acl(store, endpoint)) return true;
    const auto rows = msg::roster_enumerate();
    return std::ranges::any_of(rows, [&](const msg::LocalRosterRow& row) { return row.id == endpoint; });
}

// Reduces the roster index to what the renderer needs to place an endpoint: its node label and its
// subnets, keyed by endpoint id.
policy::access::EndpointLocations avw_locations() {
    policy::access::EndpointLocations locations;
    for (auto& [id, entry] : access_roster_index())
        locations.emplace(id, policy::access::EndpointLocation{entry.node_label, entry.subnets});
    return locations;
}

// The drill-down behind the three selector flags: takes the rules of the whole store and keeps
// those that match one subject. Without an endpoint it covers every scope. The JSON branch returns
// the printer's result as the exit code, the text branch returns 0.
int avw_rule_table(const policy::access::AccessStore& store, const std::optional<std::string>& endpoint,
                   const policy::access::Subject& subject, bool json) {
    const auto labels = policy::briefing::node_label_map();
    const auto rows = policy::briefing::ruleset_rows(
        store, labels, [&](std::string_view scope, const policy::access::AccessRule& rule) {
            const bool node_tier = scope == policy::briefing::ruleset_scope_node;
            // Node-tier rules pass this test even when an endpoint is named; the subject test
            // below still applies to them. With endpoint `builder`, a rule scoped to `tester` is
            // dropped here, while builder's own rules and the node's go on to rule_matches.
            if (!node_tier && endpoint && scope != *endpoint) return false;
            return rule_matches(subject, std::nullopt,
                                node_tier ? policy::briefing::ruleset_tier_node
                                          : policy::briefing::ruleset_tier_endpoint,
                                rule);
        });
    if (json) {
        std::vector<JsonDoc> docs;
        for (const auto& row : rows)
            docs.push_back(policy::briefing::ruleset_row_json(row));
        return print_json_rows(docs);
    }
    print_stdout(policy::briefing::ruleset_table(rows));
    return 0;
}

// Works in three steps: catch a retired verb, then answer a selector flag with a rule table, then
// fall back to the roster. The order matters, because a retired word would otherwise be reported
// as an endpoint that has no rules.
int endpoint_access_view(const endpoint_action::Access& a, bool json) {
    const auto store = avw_load();
    // A retired verb arrives in the ENDPOINT positional, as it is no longer an action word. The
    // hint is given only for a name that is not a known endpoint, so an endpoint that bears such a
    // name can still be viewed. An unknown name without a hint goes on to the views below.
    if (a.endpoint && !avw_known(store, *a.endpoint))
        if (auto hint = retired_access_verb_hint(*a.endpoint)) {
            print_stderr(fmt::format("{}\n", access_verb_retired_line(*a.endpoint, *hint)));
            return 1;
        }

    // define_access declares the three flags as conflicting with one another, so a parsed command
    // line sets at most one and the order of these branches decides nothing.
    if (a.endpoint_rules || a.node_rules || a.subnet_rules) {
        policy::access::Subject subject;
        if (a.endpoint_rules) {
            subject = policy::access::Subject::sender_endpoint(*a.endpoint_rules);
        } else if (a.node_rules) {
            // The argument has to resolve to a node key before it can be a subject. On failure the
            // resolver's own message is printed and the command ends with 1, before any table
            // output.
            auto key = access_node_subject(*a.node_rules);
            if (!key) {
                print_stderr(fmt::format("{}\n", key.error()));
                return 1;
            }
            subject = policy::access::Subject::node(*key);
        } else {
            subject = policy::access::Subject::subnet_wildcard(*a.subnet_rules);
        }
        return avw_rule_table(store, a.endpoint, subject, json);
    }

    // Pointers avoid copying each ACL's rules; they stay valid because `store` is a const local
    // that lives until the function returns.
    std::vector<const policy::access::EndpointAcl*> shown;
    for (const auto& acl : store.endpoints)
        if (!a.endpoint || acl.endpoint == *a.endpoint) shown.push_back(&acl);
    const std::string label = this_node_label();
    const auto locations = avw_locations();
    if (json) {
        AccessRosterJson view;
        // The surfaces that are on by default do not depend on the ACL, so the list is built once
        // and copied into each target.
        std::vector<std::string> open_by_default;
        for (const auto& surface : policy::access::surface_table())
            if (surface.on_by_default) open_by_default.emplace_back(surface.name);
        for (const auto* acl : shown) {
            AccessTargetJson target;
            target.endpoint = acl->endpoint;
            target.locked = policy::access::surface_table_any(store, acl->endpoint);
            target.open_by_surface_default = open_by_default;
            for (const auto& item : policy::access::access_effect_roster(acl->rules, acl->modes,
                                                                         store.captured_subnets, label, locations))
                target.entities.push_back(policy::access::roster_item_json(item));
            view.targets.push_back(std::move(target));
        }
        // JSON is returned before the empty check below, so a program reading it gets a view
        // without targets instead of a sentence.
        return print_json_view(view);
    }
    // Finding no rules is an answer and not a failure, hence the 0. Both messages point to the
    // node tier, because an empty roster here does not mean that nothing is ruled there.
    if (shown.empty()) {
        if (a.endpoint)
            print_stdout(fmt::format("no access entities ruled for '{}' (default-open; posture comes from the node "
                                     "and subnet tiers — see `vyn node access`)\n",
                                     *a.endpoint));
        else
            print_stdout("no per-endpoint access rules on this node (see `vyn node access` for the node tier)\n");
        return 0;
    }
    const bool colour = stdout_use_color();
    std::string out;
    for (const auto* acl : shown) {
        const auto roster =
            policy::access::access_effect_roster(acl->rules, acl->modes, store.captured_subnets, label, locations);
        out += policy::access::render_access_roster(fmt::format("access entities ruled for '{}':", acl->endpoint),
                                                    roster, colour);
    }
    print_stdout(out);
    return 0;
}

// There is one node tier, so this view needs no selector and no endpoint filter. An empty roster
// still goes through the renderer or the JSON printer.
int node_access_view(bool json) {
    const auto store = avw_load();
    const auto roster = policy::access::node_access_roster(store.node, store.captured_subnets, this_node_label());
    if (json) {
        std::vector<JsonDoc> docs;
        for (const auto& item : roster)
            docs.push_back(policy::access::roster_item_json(item));
        return print_json_rows(docs);
    }
    print_stdout(policy::access::render_access_roster("node-tier access entities:", roster, stdout_use_color()));
    return 0;
}

}  // namespace

void endpoint_action::define_access(Command& cmd) {
    constexpr const char* about = "Access rules and posture, roster-first";
    cmd.arg(positional(&Access::endpoint).help("Scope the roster to one target endpoint"))
        .arg(option(&Access::endpoint_rules)
                 .value_name("ID")
                 .help("Drill down: the rules naming this sender endpoint"))
        .arg(option(&Access::node_rules)
                 .value_name("NODE")
                 .conflicts_with(&Access::endpoint_rules)
                 .help("Drill down: the rules naming this origin node (pubkey hex)"))
        .arg(option(&Access::subnet_rules)
                 .value_name("SUBNET")
                 .conflicts_with(&Access::endpoint_rules)
                 .conflicts_with(&Access::node_rules)
                 .help("Drill down: the rules naming this subnet"));
    // The actions come from the same table that handle_access runs, so an action added to that
    // table is both parsed and dispatched.
    endpoint_access_action::table.define(cmd);
    // An action word starts the action even once ENDPOINT is given, so
    // `access builder allow …` edits builder's chain; an endpoint named like
    // an action is given after "--".
    cmd.subcommand_after_values().about(about).long_about(paragraphs(
        about, {"Bare `access` lists each ruled endpoint's access entities — the subnets, nodes, and "
                "endpoints its rules name, grouped by type, each with its rule count (and, for a subnet "
                "or this machine, its mode). Name an endpoint to scope the roster to it. The granular "
                "rule list is viewable only per named ruled entity, through the drill-down flags. Rules "
                "are node-sovereign: viewing another node's rules means running this on that node. "
                "`allow`/`revoke`/`open` edit as before."}));
}

// A parsed action takes precedence over the view. The action receives its own arguments and the
// invocation; the view's fields in `a`, such as the selector flags, are not handed on.
int endpoint_action::handle_access(const Access& a, const Invocation& invocation) {
    if (a.action) return endpoint_access_action::table.run(*a.action, invocation);
    return endpoint_access_view(a, invocation.json);
}

// Same split as the endpoint handler, but the bare form has nothing in `a` to pass to the view.
int node_action::handle_access(const Access& a, const Invocation& invocation) {
    if (a.action) return node_access_action::table.run(*a.action, invocation);
    return node_access_view(invocation.json);
}

}  // namespace vyn::cli
