// The node group's definitions and readers, and the command that mounts it.
// Two of its argument lists are written by the program itself (the detached
// launch and the brain spawn), which is why `--detached` and `brain` are
// hidden.
#include "vyn/cli/groups/node.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"

namespace vyn::cli {

namespace {

// allow, deny and remove take the same six options; only `allow` explains
// `--for`.
Command& node_access_rule_args(Command& cmd, std::string for_help) {
    return cmd
        .arg(option(&node_access_action::RuleFields::for_endpoint)
                 .value_name("ENDPOINT")
                 .help(std::move(for_help)))
        .arg(option(&node_access_action::RuleFields::surfaces).value_name("S1,S2|ALL"))
        .arg(option(&node_access_action::RuleFields::subject_endpoint).long_form("endpoint").value_name("ID"))
        .arg(option(&node_access_action::RuleFields::subject_node)
                 .long_form("node")
                 .value_name("NODE")
                 .conflicts_with(&node_access_action::RuleFields::subject_endpoint)
                 .help("Subject: an origin node — its pubkey hex, `self` for this node, or a node name"))
        .arg(option(&node_access_action::RuleFields::any_of)
                 .value_name("SUBNET")
                 .conflicts_with(&node_access_action::RuleFields::subject_endpoint)
                 .conflicts_with(&node_access_action::RuleFields::subject_node))
        .arg(option(&node_access_action::RuleFields::origin).value_name("user|agent"));
}

}  // namespace

namespace node_access_action {

void define_allow(Command& cmd) {
    constexpr const char* about = "Add an ALLOW rule node-wide, or on one endpoint's chain with `--for`";
    node_access_rule_args(cmd, "Edit this endpoint's own rules instead of the node-wide tier")
        .about(about)
        .long_about(paragraphs(about, {"NOT a whitelist and NOT a mode change: the chain is strict "
                                       "first-match and bottoms at implicit-open, so this admits the named "
                                       "subject without excluding anyone else, and it leaves every mode "
                                       "exactly as it found it."}));
}
void define_deny(Command& cmd) {
    node_access_rule_args(cmd, "").about("Refuse a subject node-wide, or for one endpoint with `--for`");
}
void define_remove(Command& cmd) {
    node_access_rule_args(cmd, "").about("Remove a rule by restating it — node-wide, or for one endpoint");
}

}  // namespace node_access_action

namespace node_action {

void define_run(Command& cmd) {
    cmd.arg(flag(&Run::detached)
                .hidden()
                .help("Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every "
                      "rung so "
                      "the broker FreeConsole()s its own console at startup (the WMI/schtasks "
                      "`start /b` "
                      "rungs otherwise allocate a conhost window). Absent on a human-typed `vyn "
                      "daemon run` "
                      "→ foreground console preserved"))
        .about(
            "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking "
            "until "
            "signalled (the service unit's ExecStart, or manual debugging). Never detaches; for a "
            "background daemon use `start`");
}

void define_start(Command& cmd) {
    cmd.about(
        "Ensure the daemon is up in the background (idempotent, "
        "service-aware): a registered OS service is driven "
        "via its manager, else a detached daemon is spawned. "
        "Non-blocking. Also LIFTS a standing operator stop — "
        "this is how a stopped daemon comes back");
}

void define_stop(Command& cmd) {
    cmd.arg(flag(&Stop::force)
                .help("Stop even when the daemon hosts live sessions (which the stop kills). "
                      "Without it, a daemon with live hosted sessions refuses and names them"))
        .about(
            "Stop the daemon (service-aware: a managed service is stopped via its manager so it does "
            "not "
            "auto-restart-fight; else a graceful IPC stop). Refuses with a warning if it hosts live "
            "sessions (they would be killed) — pass --force to stop anyway. The stop STICKS: "
            "implicit "
            "auto-start (the `vyn api` anchor every harness hook shares) declines to bring the "
            "daemon back "
            "and prints \"daemon stopped by operator — vyn node start to resume\", until you "
            "explicitly "
            "run `vyn node start` (or an update applies and restarts it by design)");
}

void define_status(Command& cmd) {
    cmd.about("Node status: daemon state, member subnets, local endpoints (the bare `vyn node` view)");
}

void define_access(Command& cmd) {
    // The rule edits under `access` are optional: bare `access` is the roster.
    define_node_access_verbs(cmd);
    cmd.about(
        "Node-tier access roster: the entities this node's node-scope rules name, the machine's own "
        "mode, "
        "and the captured subnet modes — the tier every hosted endpoint falls through to. Per-endpoint "
        "rosters live on `vyn endpoint access`");
}

void define_refresh(Command& cmd) {
    cmd.about(
        "Restart the daemon's coordinator process in place — no binary "
        "change, no stop/start. Hosted terminals "
        "and the network layer keep running untouched; only the "
        "coordinator cycles. The recovery verb for a "
        "stuck coordinator (e.g. endpoint bringup wedged) that "
        "previously needed a full `daemon stop`/`start` "
        "killing every hosted session");
}

void define_brain(Command& cmd) {
    cmd.arg(option(&Brain::generation)
                .default_value("0")
                .value_parser(u64_value())
                .help("Broker-owned generation counter for this brain instance (KH-2.4)"))
        .arg(option(&Brain::start_reason)
                 .default_value("cold")
                 .help("Why the broker spawned this brain: `cold` | `crash` | `update` "
                       "(parsed leniently — "
                       "an unknown value defaults to `cold`)"))
        .about(
            "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) "
            "spawns + supervises "
            "this; it connects to the broker over the local IPC, signals ready, and "
            "idles. Not for direct "
            "user invocation")
        .long_about(paragraphs("Hidden (ADR-0018 D1): the brain child process. The broker "
                               "(`daemon run`) spawns + supervises "
                               "this; it connects to the broker over the local IPC, signals "
                               "ready, and idles. Not for direct "
                               "user invocation",
                               {"The broker stamps `--generation`/`--start-reason` at spawn "
                                "(ADR-0018 V2 generation custody + "
                                "the Q4 update-vs-crash discriminator). Both are "
                                "**defaulted** so an older broker that spawns "
                                "this brain with the bare old argv still parses (generation "
                                "0 / `cold`) — the new-brain × "
                                "old-broker N-1 steady state (KH-2.3 handoff-argv-compat)."}))
        .hidden();
}

}  // namespace node_action

namespace command {

void define_node(Command& cmd) {
    node_action::table.define(cmd);
    cmd.about("The per-machine supervisor: run, stop, or status")
        .long_about(paragraphs("The per-machine supervisor: run, stop, or status",
                               {"Bare `vyn node` renders the node status view — daemon state, member "
                                "subnets, local endpoints (M8 "
                                "decision 25).",
                                "`vyn daemon` is the deprecated alias of this command; prefer `vyn node`. "
                                "Both spellings parse to the "
                                "identical command, subcommand for subcommand. The alias is not scheduled "
                                "for removal: installed OS "
                                "service units and scheduled-task rungs on every deployed machine already "
                                "carry `vyn daemon run`, and "
                                "renaming the verb does not rewrite them, so removal is blocked on an "
                                "install-artifact migration."}))
        .visible_alias("daemon");
}

}  // namespace command

void define_node_access_verbs(Command& cmd) {
    node_access_action::table.define(cmd);
}

bool is_node_access_action(std::string_view name) {
    return node_access_action::table.has(name);
}

std::expected<DaemonAccessCmd, ParseError> match_node_access_verb(Matches& matches) {
    return node_access_action::table.read(matches);
}

std::expected<NodeAction, ParseError> node_record_from_matches(Matches& matches) {
    return node_action::table.read(matches);
}

}  // namespace vyn::cli
