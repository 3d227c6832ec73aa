// The endpoint group's `access` and `monic` subcommands, their readers, and
// the command that mounts the group. Both nest a group whose subcommand is
// optional: the bare form is a view of its own.
#include "vyn/cli/groups/endpoint.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace endpoint_action {

void define_access(Command& cmd) {
    endpoint_access_action::table.define(cmd);
    cmd.arg(positional("endpoint").help("Scope the roster to one target endpoint"))
        .arg(option("endpoint_rules")
                 .value_name("ID")
                 .help("Drill down: the rules naming this sender endpoint"))
        .arg(option("node_rules")
                 .value_name("NODE")
                 .conflicts_with("endpoint_rules")
                 .help("Drill down: the rules naming this origin node (pubkey hex)"))
        .arg(option("subnet_rules")
                 .value_name("SUBNET")
                 .conflicts_with("endpoint_rules")
                 .conflicts_with("node_rules")
                 .help("Drill down: the rules naming this subnet"))
        .about("Access rules and posture, roster-first")
        .long_about(paragraphs("Access rules and posture, roster-first",
                               {"Bare `access` lists each ruled endpoint's access entities — the subnets, "
                                "nodes, and endpoints its "
                                "rules name, grouped by type, each with its rule count (and, for a subnet or "
                                "this machine, its mode). "
                                "Name an endpoint to scope the roster to it. The granular rule list is "
                                "viewable only per named ruled "
                                "entity, through the drill-down flags. Rules are node-sovereign: viewing "
                                "another node's rules means "
                                "running this on that node. `allow`/`revoke`/`open` edit as before."}));
}

void define_monic(Command& cmd) {
    constexpr const char* about =
        "Reactionary strings which reveal helpful context when detected in this endpoint's session";
    monic_action::table.define(cmd);
    // The long help repeats the about as it is, without a full stop.
    cmd.about(about).long_about(std::string(about) +
                                "\n\nA monic is a set of triggers plus a body. When something in the session "
                                "matches a trigger, the body is revealed. Triggers can watch the sender of a "
                                "message, its content, or a custom payload — so classifying a peer is one "
                                "thing a monic can do, not what a monic is. Monics live in the agent's own "
                                "mind and travel with it. Bare `monic` lists them.");
}

Access read_access(FieldReader& r) {
    Access a;
    a.endpoint = r.optional_text("endpoint");
    a.endpoint_rules = r.optional_text("endpoint_rules");
    a.node_rules = r.optional_text("node_rules");
    a.subnet_rules = r.optional_text("subnet_rules");
    a.action = r.optional_action(endpoint_access_action::table);
    return a;
}

Monic read_monic(FieldReader& r) {
    return {r.optional_action(monic_action::table)};
}

}  // namespace endpoint_action

namespace command {

void define_endpoint(Command& cmd) {
    endpoint_action::table.define(cmd);
    cmd.about("Endpoint operations: list, lifecycle, fork, digest, access")
        .long_about(paragraphs("Endpoint operations: list, lifecycle, fork, digest, access",
                               {"The noun home for per-endpoint verbs (M8 decision 1). Bare `vyn endpoint` "
                                "renders the merged listing — "
                                "every member subnet's endpoints grouped by subnet, this session's own "
                                "endpoint pinned distinctly at "
                                "the top."}))
        .for_agents();
}

Endpoint read_endpoint(FieldReader& r) {
    return {r.optional_action(endpoint_action::table)};
}

}  // namespace command

}  // namespace vyn::cli
