// The endpoint group's `access` and `monic` subcommands and the conversion
// into EndpointAction. Both nest a group whose subcommand is optional: the
// bare form is a view of its own.
#include "vyn/cli/groups/endpoint.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

namespace {

Command access_command() {
    Command cmd("access");
    endpoint_access_subcommands(cmd);
    return cmd.arg(positional("endpoint").help("Scope the roster to one target endpoint"))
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

Command monic_command() {
    constexpr const char* about =
        "Reactionary strings which reveal helpful context when detected in this endpoint's session";
    Command cmd("monic");
    monic_subcommands(cmd);
    // The long help repeats the about as it is, without a full stop.
    return cmd.about(about).long_about(
        std::string(about) +
        "\n\nA monic is a set of triggers plus a body. When something in the session "
        "matches a trigger, the body is revealed. Triggers can watch the sender of a "
        "message, its content, or a custom payload — so classifying a peer is one "
        "thing a monic can do, not what a monic is. Monics live in the agent's own "
        "mind and travel with it. Bare `monic` lists them.");
}

}  // namespace

Command& endpoint_subcommands(Command& cmd) {
    return cmd.group().subcommand(access_command()).subcommand(monic_command());
}

bool is_endpoint_subcommand(std::string_view name) {
    return name == "access" || name == "monic";
}

std::expected<EndpointAction, ParseError> endpoint_action_from_matches(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "access") {
        endpoint_action::Access a;
        a.endpoint = r.optional_text("endpoint");
        a.endpoint_rules = r.optional_text("endpoint_rules");
        a.node_rules = r.optional_text("node_rules");
        a.subnet_rules = r.optional_text("subnet_rules");
        if (auto sub = m.subcommand_name(); sub && endpoint_access_has_subcommand(*sub)) {
            auto action = endpoint_access_action_from_matches(m);
            if (!action) return std::unexpected(std::move(action.error()));
            a.action = std::move(*action);
        }
        return r.done<EndpointAction>(std::move(a));
    }
    if (name == "monic") {
        endpoint_action::Monic mo;
        if (auto sub = m.subcommand_name(); sub && monic_has_subcommand(*sub)) {
            auto action = monic_action_from_matches(m);
            if (!action) return std::unexpected(std::move(action.error()));
            mo.action = std::move(*action);
        }
        return r.done<EndpointAction>(std::move(mo));
    }
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
