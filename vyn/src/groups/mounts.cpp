// The top-level commands that mount a command group (subnet, endpoint,
// grant, adapter, shell, notif, update, docs, serve, api, node, knock), the
// node verbs with their own arguments (fetch, install) and the two hidden
// commands. A mounting command sets the help texts that are shown and
// whether its group requires a subcommand.
#include "top_level_commands.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/root.hpp"

namespace vyn::cli::top_level {

// Builds the top-level commands that open a group, plus fetch, install and two hidden ones. A
// mounting function creates a local Command, lets the group's own function add the subcommands to
// it, and then sets the help. Whether subcommand_required is called decides what the bare command
// does: where it is missing, the bare form parses and has a meaning of its own. The functions
// share no state and do no work beyond describing the command line.
Command subnet() {
    Command cmd("subnet");
    // Leaves out subcommand_required because a bare `vyn subnet` is valid and shows the status
    // view. Adding the requirement would turn that view into a parse error.
    subnet_subcommands(cmd);
    return cmd.about("Subnet membership: status, create, show-code")
        .long_about(
            paragraphs("Subnet membership: status, create, show-code",
                       {"A subnet is a private group of paired machines — your agents reach each other "
                        "across every member node. Bare `vyn subnet` shows the membership status view."}));
}

// As with subnet, the bare command stays valid, here for the merged listing. The listing is thus
// reachable without naming a subcommand.
Command endpoint() {
    Command cmd("endpoint");
    endpoint_subcommands(cmd);
    return cmd.about("Endpoint operations: list, lifecycle, fork, digest, access")
        .long_about(paragraphs("Endpoint operations: list, lifecycle, fork, digest, access",
                               {"The noun home for per-endpoint verbs (M8 decision 1). Bare `vyn endpoint` "
                                "renders the merged listing — "
                                "every member subnet's endpoints grouped by subnet, this session's own "
                                "endpoint pinned distinctly at "
                                "the top."}));
}

// These help texts also stand in define_grant in the grant group's file, so a change of wording
// has to be made in both places to keep them equal.
Command grant() {
    Command cmd("grant");
    // A bare `vyn grant` is refused: the group has no default view, and the user must name what to
    // do with the store.
    grant_subcommands(cmd).subcommand_required();
    return cmd.about("Consent grant store: gated capabilities held on this node")
        .long_about(
            paragraphs("Consent grant store: gated capabilities held on this node",
                       {"Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
                        "interactively; `add` is the durable allow-always answer."}));
}

// Requires a subcommand, so a bare `vyn adapter` changes nothing and lists nothing; it ends as a
// parse error.
Command adapter() {
    Command cmd("adapter");
    adapter_subcommands(cmd).subcommand_required();
    return cmd.about("Adapter registration: what this node can drive/launch")
        .long_about(
            paragraphs("Adapter registration: what this node can drive/launch",
                       {"The node-local registered set (one command for harness and shell adapters). Feeds "
                        "creation-time adapter selection, shell discovery, and the self-update ripple."}));
}

// Requires a subcommand, which keeps a bare `vyn shell` from being taken as a wish to mint an
// instance. The long help draws the line between spawn, which makes a new identity, and the verbs
// that bring back an existing one.
Command shell() {
    Command cmd("shell");
    shell_subcommands(cmd).subcommand_required();
    return cmd.about("Shell instances: mint, list, drive, tear down owned surfaces")
        .long_about(paragraphs("Shell instances: mint, list, drive, tear down owned surfaces",
                               {"The driven surfaces this agent owns. `spawn` MINTS a new instance identity "
                                "(`<adapter>-<n>`) — it is "
                                "not the online switch; bringing an existing offline instance back is "
                                "`relink` / `persistent` / wake."}));
}

// Requires a subcommand, so a bare `vyn notif` neither lists nor dismisses. That matters because a
// dismissal replicates to the whole subnet.
Command notif() {
    Command cmd("notif");
    notif_subcommands(cmd).subcommand_required();
    return cmd.about("Inspect and acknowledge notifications")
        .long_about(paragraphs("Inspect and acknowledge notifications",
                               {"Dismissal is the explicit ack — it latches and replicates subnet-wide."}));
}

// Combines a group with flags of its own. The bare command is the full update, and the two flags
// shape that form alone.
Command update() {
    Command cmd("update");
    update_subcommands(cmd);
    // The closing args_conflict_with_subcommands keeps the flags away from the subcommands: `vyn
    // update --restart` is accepted, while `vyn update --restart apply` is refused, since the flag
    // would have no meaning for apply. The two flags do not exclude each other, so `vyn update -c
    // --restart` asks for a core-only update followed by the restart.
    return cmd
        .arg(flag("core_only")
                 .short_form('c')
                 .help("Update the core binary only — skip the adapters leg of the bare composite"))
        .arg(flag("restart").help("The full-cycle form: fetch, update adapters, then finish by restarting "
                                  "the daemon onto the new version "
                                  "(`update apply --finish`) as the final step — so the whole node, "
                                  "coordinator and live agents, runs the "
                                  "new version when it returns. The restart bounces hosted sessions (they "
                                  "come back automatically)"))
        .about("Self-update: bare `vyn update` brings the whole node current")
        .long_about(paragraphs(
            "Self-update: bare `vyn update` brings the whole node current",
            {"The bare form fetches + installs the latest core release, then updates every release-shipped "
             "adapter — "
             "one command. The invoking session survives it: installing cycles only the daemon's coordinator "
             "process, never the hosted terminals. `apply` is the explicit ack named by the update-consent "
             "notification; it re-verifies the staged release before touching the live daemon."}))
        .args_conflict_with_subcommands();
}

// No subcommand is required, because the bare command opens the browser. Scripts should name `url`
// instead, which prints the address.
Command docs() {
    Command cmd("docs");
    docs_subcommands(cmd);
    return cmd.about("The node-local docs: open them in your browser, or print their URL")
        .long_about(
            paragraphs("The node-local docs: open them in your browser, or print their URL",
                       {"Every release ships a version-matched docs bundle; the daemon serves it on "
                        "loopback. Bare `vyn docs` opens the browser; `vyn docs url` prints the resolved URL "
                        "for tools and agents."}));
}

// Requires a subcommand, so a bare `vyn serve` is a parse error and registers nothing. It has no
// long text, only the summary.
Command serve() {
    Command cmd("serve");
    serve_subcommands(cmd).subcommand_required();
    return cmd.about("Register local files and directories for node-prefixed HTTP serving");
}

// A plain command without subcommands. The exit codes named in its help are a contract for
// scripts: 3 means a refusal that a retry will not change, and 1 covers the other failures, so
// keep the text and the handler in step.
Command fetch() {
    // url is required and dest is not; leaving dest out means the served name in the current
    // directory. The form of the URL is not checked in this definition, which is why both the full
    // URL and the `<node>/f/<name>` shorthand fit the same positional.
    return Command("fetch")
        .arg(
            positional("url").required().help("A full node-prefixed URL, or the `<node>/f/<name>` shorthand"))
        .arg(positional("dest").path().help(
            "Where to write it; defaults to the served name in this directory"))
        .arg(flag("force").help("Overwrite an existing destination"))
        .about("Pull a served file to a local path")
        .long_about(
            paragraphs("Pull a served file to a local path",
                       {"`vyn fetch <node>/f/<name> [dest]`. Exit 0 wrote the file, 3 the owner refused it "
                        "(an access decision — do not retry), 1 everything else."}));
}

// Every argument is optional, so that a freshly downloaded binary can be run with `install` alone.
Command install() {
    // expect_sha256 and release_json are separate checks with no conflict or dependency between
    // them, so either, both or neither may be given. The hash is taken as text, with no parser
    // attached here to test its length or digits. Both dir and release_json are marked as paths,
    // while the hash is not.
    return Command("install")
        .arg(option("dir").path().help("Install dir override (default: the vyn home's bin dir)"))
        .arg(flag("no_path").help("Skip user-PATH registration"))
        .arg(option("expect_sha256")
                 .value_name("HEX")
                 .help("Refuse unless THESE bytes hash to this sha256 — the anchor the LAN bootstrap "
                       "listener prints. "
                       "The hash of what you downloaded is printed BEFORE it is compared, so an operator can "
                       "read "
                       "both"))
        .arg(option("release_json")
                 .value_name("PATH")
                 .path()
                 .help("The `.release.json` provenance sidecar downloaded beside the binary. Its signature "
                       "and this "
                       "platform's digest are re-verified against THIS binary's built-in release keys before "
                       "anything is written"))
        .about("Self-install this binary onto the node (the bootstrap path)")
        .long_about(paragraphs("Self-install this binary onto the node (the bootstrap path)",
                               {"Run it from a downloaded release binary: it places itself at the canonical "
                                "install dir, registers that "
                                "dir on your user PATH, and refuses a binary built for another platform. "
                                "First-run identity and daemon "
                                "start happen on the first normal invocation, as always. Non-interactive and "
                                "idempotent — re-running "
                                "is safe."}));
}

// The group's entries come from api_args, and no subcommand requirement is added at this level. A
// reader looking for what a bare `vyn api` does must therefore look at the group, not here.
Command api() {
    Command cmd("api");
    api_args(cmd);
    return cmd.about("Harness-contract inbound surface (hook entry points)")
        .long_about(paragraphs(
            "Harness-contract inbound surface (hook entry points)",
            {"The entry points a harness's hooks fire to keep vyn-core's on-disk state in sync."}));
}

// The bare command is valid and renders the status view, so no subcommand is required.
Command node() {
    Command cmd("node");
    node_subcommands(cmd);
    // daemon is an alias on this same Command, not a second definition, so a subcommand added to
    // the node group is reachable under both spellings. Dropping the alias would break installed
    // service units that still run `vyn daemon run`.
    return cmd.about("The per-machine supervisor: run, stop, or status")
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

// Lets one command serve as a group and as a shorthand for `knock send`. The target is not marked
// required, because `vyn knock list` has none; a subcommand is not required either, because `vyn
// knock <target>` has none.
Command knock() {
    Command cmd("knock");
    // Unlike update, this command does not declare its arguments to conflict with its subcommands.
    // The send_only and send_receive flags also carry no conflict, as the direction rule belongs
    // to the handler. for_endpoint sets its long form by hand, so users type `--for` while the id
    // stays `for_endpoint`.
    knock_subcommands(cmd);
    // A subcommand name in the first positional place always wins over the
    // bare target: the parser matches subcommand names before positionals.
    return cmd.arg(positional("target").help("The endpoint to ask — the bare form of `knock send`"))
        .arg(option("surfaces")
                 .value_name("S1,S2|ALL")
                 .help("Surfaces to request: a comma list, or ALL. Case is ignored; an unrecognised name is "
                       "refused "
                       "and the known ones are listed. A knock asks for MSG by default — only use --surfaces "
                       "if you "
                       "need more than MSG"))
        .arg(option("for_endpoint")
                 .long_form("for")
                 .value_name("ENDPOINT")
                 .help("Knock on behalf of a local endpoint (verified to exist here)"))
        .arg(flag("send_only")
                 .help("Ask to reach them, and deliberately not the reverse. Required unless you choose "
                       "--send-receive: a knock must say which way reach runs for YOUR side"))
        .arg(flag("send_receive")
                 .help("Also open YOUR OWN side to them, so reach runs both ways the moment they answer. "
                       "Written by "
                       "your own daemon, only for the endpoint you knocked, and only once"))
        .about("Ask an endpoint to let you reach it, and answer the asks you receive")
        .long_about(paragraphs(
            "Ask an endpoint to let you reach it, and answer the asks you receive",
            {"Bare `vyn knock <target>` sends the request; it lands in that endpoint's inbox and is never "
             "pushed at "
             "its agent — someone has to look. `vyn knock list` shows what is waiting for you, `approve` and "
             "`deny` "
             "answer it. `new-code` mints an invite you can hand out, and `redeem` presents one you were "
             "given.",
             "A subcommand name always wins over the bare target, so an endpoint whose id is `send`, `list`, "
             "`approve`, `deny`, `new-code` or `redeem` is knocked as `vyn knock send <id>`."}));
}

// Accepts the program's own name as a command, without arguments or help, so `vyn vyn` parses.
// Being hidden, it stays out of the help listing.
Command vyn() {
    return Command("vyn").hidden();
}

// Hidden but callable: leaving it out of the listing does not stop anyone who knows the name from
// running it.
Command spool_audit() {
    // The id is required, so the command reads one endpoint's spool per call and has no form that
    // covers them all.
    return Command("spool-audit")
        .arg(positional("id").required().help("The endpoint id whose spool to read"))
        .arg(flag("json").help("Emit the audit rows as JSON (default: a human table)"))
        .about(
            "Debug read of a perch's spool taker-audit (W5, REQ-SPOOL-TAKE-AUDIT): every retained row with "
            "WHO "
            "took it (leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a public verb (so "
            "no "
            "docs-drift)")
        .hidden();
}

}  // namespace vyn::cli::top_level
