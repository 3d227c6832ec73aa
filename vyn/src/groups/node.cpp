// The node group's definitions and the conversion into NodeAction. Two of
// its argument lists are written by the program itself (the detached launch
// and the brain spawn), which is why `--detached` and `brain` are hidden.
#include "vyn/cli/groups/node.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/reader.hpp"
#include "vyn/cli/core/value_parsers.hpp"

namespace vyn::cli {

namespace {

Command node_access_rule_command(std::string name) {
    return Command(std::move(name))
        .arg(option("for"))
        .arg(option("surfaces").value_name("S1,S2|ALL"))
        .arg(option("subject_endpoint").long_form("endpoint").value_name("ID"))
        .arg(option("subject_node").long_form("node").value_name("NODE").conflicts_with("subject_endpoint"))
        .arg(option("any_of")
                 .value_name("SUBNET")
                 .conflicts_with("subject_endpoint")
                 .conflicts_with("subject_node"))
        .arg(option("origin").value_name("user|agent"));
}

node_access_action::RuleFields rule_fields(ActionReader& r) {
    node_access_action::RuleFields f;
    f.for_endpoint = r.optional_text("for");
    f.surfaces = r.optional_text("surfaces");
    f.subject_endpoint = r.optional_text("subject_endpoint");
    f.subject_node = r.optional_text("subject_node");
    f.any_of = r.optional_text("any_of");
    f.origin = r.optional_text("origin");
    return f;
}

std::expected<NodeAccessAction, ParseError> node_access_action_from_matches(Matches& matches) {
    using namespace node_access_action;
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "allow") return r.done<NodeAccessAction>(Allow{rule_fields(r)});
    if (name == "deny") return r.done<NodeAccessAction>(Deny{rule_fields(r)});
    if (name == "remove") return r.done<NodeAccessAction>(Remove{rule_fields(r)});
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace

Command& node_subcommands(Command& cmd) {
    // The rule edits under `access` are optional: bare `access` is the roster.
    Command access("access");
    access.group()
        .subcommand(node_access_rule_command("allow"))
        .subcommand(node_access_rule_command("deny"))
        .subcommand(node_access_rule_command("remove"))
        .about(
            "Node-tier access roster: the entities this node's node-scope rules name, the machine's own "
            "mode, "
            "and the captured subnet modes — the tier every hosted endpoint falls through to. Per-endpoint "
            "rosters live on `vyn endpoint access`");
    return cmd
        .subcommand(
            Command("run")
                .arg(flag("detached")
                         .hidden()
                         .help("Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every "
                               "rung so "
                               "the broker FreeConsole()s its own console at startup (the WMI/schtasks "
                               "`start /b` "
                               "rungs otherwise allocate a conhost window). Absent on a human-typed `vyn "
                               "daemon run` "
                               "→ foreground console preserved"))
                .about("Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking "
                       "until "
                       "signalled (the service unit's ExecStart, or manual debugging). Never detaches; for a "
                       "background daemon use `start`"))
        .subcommand(Command("start").about("Ensure the daemon is up in the background (idempotent, "
                                           "service-aware): a registered OS service is driven "
                                           "via its manager, else a detached daemon is spawned. "
                                           "Non-blocking. Also LIFTS a standing operator stop — "
                                           "this is how a stopped daemon comes back"))
        .subcommand(
            Command("stop")
                .arg(flag("force").help(
                    "Stop even when the daemon hosts live sessions (which the stop kills). "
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
                    "run `vyn node start` (or an update applies and restarts it by design)"))
        .subcommand(Command("status").about(
            "Node status: daemon state, member subnets, local endpoints (the bare `vyn node` view)"))
        .subcommand(std::move(access))
        .subcommand(Command("refresh").about("Restart the daemon's coordinator process in place — no binary "
                                             "change, no stop/start. Hosted terminals "
                                             "and the network layer keep running untouched; only the "
                                             "coordinator cycles. The recovery verb for a "
                                             "stuck coordinator (e.g. endpoint bringup wedged) that "
                                             "previously needed a full `daemon stop`/`start` "
                                             "killing every hosted session"))
        .subcommand(Command("brain")
                        .arg(option("generation")
                                 .default_value("0")
                                 .value_parser(u64_value())
                                 .help("Broker-owned generation counter for this brain instance (KH-2.4)"))
                        .arg(option("start_reason")
                                 .default_value("cold")
                                 .help("Why the broker spawned this brain: `cold` | `crash` | `update` "
                                       "(parsed leniently — "
                                       "an unknown value defaults to `cold`)"))
                        .about("Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) "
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
                        .hidden());
}

// The bare form of the mounting command relies on this test to tell a
// subcommand from none.
bool node_has_subcommand(std::string_view name) {
    for (std::string_view known : {"run", "start", "stop", "status", "access", "refresh", "brain"})
        if (name == known) return true;
    return false;
}

bool is_node_access_action(std::string_view name) {
    return name == "allow" || name == "deny" || name == "remove";
}

std::expected<NodeAction, ParseError> node_action_from_matches(Matches& matches) {
    using namespace node_action;
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "run") return r.done<NodeAction>(Run{r.flag("detached")});
    if (name == "start") return NodeAction(Start{});
    if (name == "stop") return r.done<NodeAction>(Stop{r.flag("force")});
    if (name == "status") return NodeAction(Status{});
    if (name == "access") {
        Access a;
        if (auto sub = m.subcommand_name(); sub && is_node_access_action(*sub)) {
            auto action = node_access_action_from_matches(m);
            if (!action) return std::unexpected(std::move(action.error()));
            a.action = std::move(*action);
        }
        return r.done<NodeAction>(std::move(a));
    }
    if (name == "refresh") return NodeAction(Refresh{});
    if (name == "brain") {
        Brain b;
        // Both have defaults, so a value is always present once parsed.
        auto generation = r.text("generation");
        b.start_reason = r.text("start_reason");
        if (auto n = read_u64(generation)) {
            b.generation = *n;
        } else if (!generation.empty()) {
            r.fail(ParseError{ParseError::Kind::ValueValidation,
                              fmt::format("invalid value '{}' for '--generation <GENERATION>'", generation),
                              {},
                              {}});
        }
        return r.done<NodeAction>(std::move(b));
    }
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
