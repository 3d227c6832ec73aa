// The endpoint group's policy and self-description subcommands: `access`,
// `engine-room`, `description`, `role`, `monic` and `trust-warning`, and
// their readers. Four of them mount a group of actions whose naming is
// optional. A nested group's builder runs before the subcommand's help texts
// are set, so the texts here are the ones shown whatever the builder sets.
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"

namespace vyn::cli::endpoint_action {

void define_access(Command& cmd) {
    constexpr const char* about = "Access rules and posture, roster-first";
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
                 .help("Drill down: the rules naming this subnet"));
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

void define_engine_room(Command& cmd) {
    constexpr const char* about = "Create or reset this node's engine-room record (the ceremony)";
    cmd.arg(positional("subnet").required().help(
                "The engine room's anchor subnet (already joined on this node)"))
        .arg(option("adapter").required().help(
            "The harness adapter to bind (already registered on this node)"))
        .about(about)
        .long_about(paragraphs(
            about, {"Binds the engine room's anchor subnet and its harness adapter — the only path that can "
                    "set either. Creating a first record needs no elevation (run the ceremony early: the "
                    "unelevated window closes at the first run); resetting an existing record must run in an "
                    "elevated shell. Never runnable from an agent session — run it from your own terminal. "
                    "The subnet must already be joined here and the adapter registered, so the record it "
                    "binds can actually come up."}));
}

void define_description(Command& cmd) {
    constexpr const char* about = "The endpoint's service-description blurb (ex-`resources`)";
    add_description_actions(cmd);
    cmd.about(about).long_about(
        paragraphs(about, {"Bare `description` shows your own; `set` authors it. The cross-node projection "
                           "over every visible endpoint is `endpoint list --detail`."}));
}

void define_role(Command& cmd) {
    cmd.arg(option("id").help("Which local endpoint (auto-detected from the session if omitted)"))
        .arg(
            option("overwrite").path().help("Replace the role with the contents of <file> (the only writer)"))
        .about(
            "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
            "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders FIRST at "
            "start-transition context injection. Bare `role` prints the current role; `--overwrite <file>` "
            "replaces it from a file. This is the **sole writer** of the role — no automated path (reconcile "
            "/ echo-commune / signoff) ever mutates it");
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

void define_trust_warning(Command& cmd) {
    constexpr const char* about =
        "A hidden warning which joins incoming messages from unknown endpoints. Senders' endpoint IDs with a "
        "matching monic omit the trust warning";
    define_trust_warning_verbs(cmd);
    cmd.about(about).long_about(paragraphs(
        about, {"When a peer gets through an access rule and this endpoint holds no monic whose sender "
                "trigger matches them, vyn delivers a system-authored warning alongside their message. This "
                "verb shows that text and — with elevation — replaces the ADVISORY part of it with your own. "
                "Bare `trust-warning` shows it."}));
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

EngineRoom read_engine_room(FieldReader& r) {
    EngineRoom e;
    e.subnet = r.text("subnet");
    e.adapter = r.text("adapter");
    return e;
}

Description read_description(FieldReader& r) {
    return {r.optional_action(description_action::table)};
}

Role read_role(FieldReader& r) {
    Role o;
    o.id = r.optional_text("id");
    o.overwrite = r.optional_path("overwrite");
    return o;
}

Monic read_monic(FieldReader& r) {
    return {r.optional_action(monic_action::table)};
}

TrustWarning read_trust_warning(FieldReader& r) {
    return {r.optional_action(trust_warning_action::table)};
}

}  // namespace vyn::cli::endpoint_action
