// The endpoint group's listing and lifecycle subcommands (`list` to
// `digest`), their readers, and the command that mounts the group. Each
// subcommand is built as: its arguments, any nested group, its short help,
// its long help.
#include "vyn/cli/groups/endpoint.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"

namespace vyn::cli {

namespace endpoint_action {

namespace {

constexpr const char* peer_id_help = "The endpoint id (qualified `id@node` reaches a paired peer)";

}  // namespace

void define_list(Command& cmd) {
    constexpr const char* about = "Merged endpoint listing (the bare `vyn endpoint` view)";
    cmd.arg(option("subnet").help("Limit the subnet view to one subnet"))
        .arg(flag("detail").help("Add each endpoint's description blurb to the rows"))
        .arg(flag("show_all").help("Also show suspended (resting) endpoints, which are hidden by default"))
        .arg(flag("workers").help("Also show worker perches, which are hidden by default (they are "
                                  "process-local machinery under a parent agent, not standalone endpoints)"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Every member subnet's endpoints grouped by subnet, with this session's own endpoint pinned "
             "at the top, AND this node's local perches merged in (so a just-online endpoint not yet "
             "advertised still shows — `vyn whoami` is a thin alias and must see its own perch). "
             "`--subnet` filters the subnet view to one subnet; `--detail` adds each endpoint's "
             "description blurb (the resource-registry yellow-pages projection)."}));
}

void define_create(Command& cmd) {
    constexpr const char* about = "Create a NEW endpoint (bring it up with start, or go to it with go)";
    cmd.arg(positional("new_id").required().help("The new endpoint's id (charset: alphanumeric, `-`, `_`)"))
        .arg(option("subnet").help(
            "Home this endpoint to a named subnet. Required on a node that holds more than one subnet (the "
            "anchor is assigned at creation and is permanent); the sole subnet is used automatically when "
            "there is one"))
        .arg(option("adapter").help(
            "The harness adapter to host: `<adapter>[:profile]` (must be a registered `kind=\"harness\"` "
            "adapter on this node). Omit on a node that has exactly one registered harness adapter"))
        .arg(option("cwd").value_name("DIR").help(
            "The project folder the harness runs in (defaults to the directory this command is run from)"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"The only way an endpoint is minted. The adapter and working directory recorded here "
             "become the endpoint's session defaults — every later **start** lands on them unless told "
             "otherwise. The anchor subnet is assigned here and is permanent (the cross-subnet move is "
             "`fork`). An id that already exists is REFUSED: bring the existing one up with **start**, "
             "or go straight to it with `vyn go <id>`."}));
}

void define_start(Command& cmd) {
    constexpr const char* about = "Start a NEW session on an endpoint that already exists";
    cmd.arg(positional("id").required().help("The endpoint id to start a new session on"))
        .arg(option("adapter").help(
            "Run this session under a different harness adapter, and remember it as the endpoint's adapter "
            "from now on"))
        .arg(option("cwd").value_name("DIR").help(
            "Run this session in a different project folder, and remember it as the endpoint's folder from "
            "now on"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Lands on the endpoint's most-recent adapter in its most-recent project folder — never on "
             "the folder you happen to be standing in. `--adapter` / `--cwd` override this run AND "
             "become the new remembered defaults. An UNKNOWN id is refused rather than minted (that is "
             "**create**'s job); the sibling verbs are **resume** (its latest session), **wake** (an "
             "endpoint that is only resting, not offline), and `vyn go <id>` (start-and-attach, "
             "whatever state it is in)."}));
}

void define_resume(Command& cmd) {
    constexpr const char* about = "Resume an endpoint's LATEST session";
    cmd.arg(positional("id").required().help("The endpoint id whose latest session to resume"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Brings the endpoint back up on the last session it recorded, in the project folder that "
             "session ran in. An endpoint that has never recorded a session has nothing to resume — "
             "**start** it instead. The siblings are **start** (a fresh session), **wake** (it is only "
             "resting, not offline), and `vyn go <id>` (resume-and-attach)."}));
}

void define_auto_start(Command& cmd) {
    constexpr const char* about = "Replay this endpoint at every daemon start";
    cmd.arg(positional("id").required().help("The endpoint id to auto-start"))
        .arg(flag("off").help("Stop auto-starting this endpoint (remove its startup default)"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Records a startup default: the daemon brings the endpoint up (a fresh session, on its "
             "remembered adapter and folder) every time it starts, until you turn it off with `--off`. "
             "One entry per endpoint id — setting it again replaces the prior one. An endpoint that "
             "fails to come up logs the failure and never blocks the daemon."}));
}

void define_fork(Command& cmd) {
    constexpr const char* about = "Fork an endpoint into another subnet as a NEW identity";
    cmd.arg(positional("src").required().help(
                "The source endpoint (qualified `id@node` forks one a paired peer holds)"))
        .arg(positional("new_id").required().help(
            "The fork's id (must differ from the source on the same node)"))
        .arg(option("subnet").required().help("The fork's anchor subnet — the target (must be a member)"))
        .arg(flag("delete_source").help("Delete the source endpoint (perch + tracked mind) after the copy"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Anchor subnets are immutable — fork is the cross-subnet move, never a re-home. Seeds the fork "
             "with a one-time copy of the source's mind (live + project tiers, monics included); the two "
             "diverge immediately (no ongoing sync). The source is untouched unless --delete-source.",
             "The source may live on ANOTHER node: name it `id@node` and the fork is made where the source "
             "is, by that node. That needs the source's owner to admit you for BOTH `FORK` and `DISCOVER` on "
             "it — `FORK` alone cannot be exercised, because without `DISCOVER` you cannot resolve the "
             "endpoint you were given permission to fork. `--delete-source` is LOCAL ONLY: a fork across "
             "nodes never deletes, and asking for one is refused rather than quietly downgraded to a "
             "copy."}));
}

void define_suspend(Command& cmd) {
    constexpr const char* about = "Rest an endpoint cold (the suspend edge)";
    cmd.arg(positional("id").required().help(peer_id_help))
        .about(about)
        .long_about(paragraphs(
            about, {"The resting state machine's suspend edge. From dormant — or straight from active, in "
                    "which case the final context save still fires first. Accepts a qualified `id@node` to "
                    "suspend an instance on a paired peer.",
                    "The edge records the rest state and closes the endpoint's shells; it does not end a "
                    "hosted session, which runs on until `shutdown` (or `stop`) ends it."}));
}

void define_wake(Command& cmd) {
    constexpr const char* about = "Wake a resting endpoint in place";
    cmd.arg(positional("id").required().help(peer_id_help))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Re-activates the existing seat (state's already there — no fresh spawn), resurfaces "
             "undismissed notifications, and requests an immediate context freshness pull from trusted "
             "peers. Accepts a qualified `id@node` for an instance on a paired peer. The siblings are "
             "**start** (a NEW session on an endpoint that is offline) and **resume** (its latest "
             "session back)."}));
}

void define_shutdown(Command& cmd) {
    constexpr const char* about = "Gracefully shut down an agent's own endpoint";
    cmd.arg(positional("id").help("The endpoint id (defaults to the session's own perch)"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"The final context save fires and persistent shells cascade offline first; the session is "
             "then ended and the endpoint reports suspended. The preferred way to stop an endpoint — "
             "`stop` is the escalation for a session that has stopped responding."}));
}

void define_stop(Command& cmd) {
    constexpr const char* about = "Stop an endpoint outright (spool and history preserved)";
    cmd.arg(positional("id").required().help("Perch id to stop"))
        .about(about)
        .long_about(paragraphs(
            about, {"Ends the session without waiting for it to respond — the way out of a session that has "
                    "hung. No final context save is taken, so prefer `shutdown` when the session is still "
                    "answering. The endpoint's spool and history are kept, and it can be started again "
                    "afterwards."}));
}

void define_rename(Command& cmd) {
    constexpr const char* about = "Rename an endpoint's logical id across its on-disk state";
    cmd.arg(positional("old_id").required().help("The endpoint's current (bare) id"))
        .arg(positional("new_id").required().help(
            "The new (bare) id — charset-validated; `:`/`@` are reserved"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Rippled everywhere the id appears: the endpoint's perch dir, its nested companion/worker "
             "perches, and every record naming it. Refuses while the perch is live (stop it first)."}));
}

void define_gc(Command& cmd) {
    constexpr const char* about = "Census the perch tree for perch directories that outlived their endpoint";
    cmd
        .arg(flag("reap").help(
            "Also REMOVE the RESIDUE-REAPABLE directories the census names (recordless, spool-less, "
            "non-empty, no write in flight, no held child, no refused ancestor). Everything else is still "
            "only reported. The census itself prints identically with and without this flag"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"REPORTS BY DEFAULT AND DELETES NOTHING. A perch directory is residue only when it carries NO "
             "endpoint record — no `info.json` — because the perch dir plus its record IS the endpoint "
             "record "
             "on this node (the registry is an address table, and every offline endpoint is legitimately "
             "absent from it). Age and last-touched are never consulted: a dormant endpoint, a suspended "
             "session and a long-idle live agent all look \"old\".",
             "Even then only part of the residue is deletable. A recordless dir holding a SPOOL keeps the "
             "only "
             "surviving copy of whatever was queued for it, and an EMPTY dir is also what a bringup owns "
             "mid-create — both are refused permanently and REPORTED by path with the manual remedy. A "
             "refused directory also shields everything beneath it: refusing means the contents are not "
             "modified either. `--reap` removes exactly the rest."}));
}

void define_purge(Command& cmd) {
    constexpr const char* about = "Permanently remove an endpoint and every record keyed on it";
    cmd.arg(positional("id").required().help("The endpoint id to remove"))
        .arg(flag("yes").help("Skip the interactive confirmation (for scripts / CI)"))
        .arg(flag("force").help("Stop the endpoint first if it is online, then purge"))
        .about(about)
        .long_about(paragraphs(
            about, {"Deletes the perch tree (including its nested companion/worker perches and shells), the "
                    "registry address, the endpoint's context branches, and its node-local trust rows. Local "
                    "only. Offline-only: refuses while the endpoint is online — stop it first, or pass "
                    "`--force` to stop-then-purge. Irreversible; confirms interactively unless `--yes`."}));
}

void define_digest(Command& cmd) {
    constexpr const char* about = "Show a session's live activity buffer (session digest)";
    constexpr const char* follow_help = "Stream live changes instead of a one-shot snapshot (Ctrl-C to stop)";
    cmd
        .arg(positional("id").required().help(
            "The endpoint id to read. Accepts a qualified `[subnet:]id@node` address to read an endpoint "
            "on another machine — that node projects and answers, so you see exactly what someone standing "
            "on it would. Works with `--last` and `--after`; an address that resolves to this machine is "
            "answered locally"))
        .arg(flag("follow")
                 .help(follow_help)
                 .long_help(paragraphs(
                     follow_help,
                     {"THIS MACHINE ONLY — there is no live stream across machines. To track an endpoint "
                      "on another node, poll the snapshot with `--after <seq>`."})))
        .arg(option("last")
                 .value_parser(count_value())
                 .help("Show the last N turns instead of the default window (`--last 1` is the latest turn — "
                       "the "
                       "turn-end output)"))
        .arg(option("after")
                 .value_parser(u64_value())
                 .help("Cursor: show only entries newer than this seq (the authoritative dedup key from a "
                       "prior pull). "
                       "If the seq predates the window, the full window is returned with a predates signal"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"The at-a-glance \"what is this agent doing now\" view — a projection of the endpoint's "
             "normalized session logs. Pulls a snapshot, or `--follow`s the delta-stream. The snapshot "
             "reads an endpoint on another machine too; only `--follow` is limited to this one."}));
}

List read_list(FieldReader& r) {
    List l;
    l.subnet = r.optional_text("subnet");
    l.detail = r.flag("detail");
    l.show_all = r.flag("show_all");
    l.workers = r.flag("workers");
    return l;
}

Create read_create(FieldReader& r) {
    Create c;
    c.new_id = r.text("new_id");
    c.subnet = r.optional_text("subnet");
    c.adapter = r.optional_text("adapter");
    c.cwd = r.optional_text("cwd");
    return c;
}

Start read_start(FieldReader& r) {
    Start s;
    s.id = r.text("id");
    s.adapter = r.optional_text("adapter");
    s.cwd = r.optional_text("cwd");
    return s;
}

Resume read_resume(FieldReader& r) {
    return {r.text("id")};
}

AutoStart read_auto_start(FieldReader& r) {
    AutoStart a;
    a.id = r.text("id");
    a.off = r.flag("off");
    return a;
}

Fork read_fork(FieldReader& r) {
    Fork f;
    f.src = r.text("src");
    f.new_id = r.text("new_id");
    f.subnet = r.text("subnet");
    f.delete_source = r.flag("delete_source");
    return f;
}

Suspend read_suspend(FieldReader& r) {
    return {r.text("id")};
}

Wake read_wake(FieldReader& r) {
    return {r.text("id")};
}

Shutdown read_shutdown(FieldReader& r) {
    return {r.optional_text("id")};
}

Stop read_stop(FieldReader& r) {
    return {r.text("id")};
}

Rename read_rename(FieldReader& r) {
    Rename n;
    n.old_id = r.text("old_id");
    n.new_id = r.text("new_id");
    return n;
}

Gc read_gc(FieldReader& r) {
    return {r.flag("reap")};
}

Purge read_purge(FieldReader& r) {
    Purge p;
    p.id = r.text("id");
    p.yes = r.flag("yes");
    p.force = r.flag("force");
    return p;
}

Digest read_digest(FieldReader& r) {
    Digest d;
    d.id = r.text("id");
    d.follow = r.flag("follow");
    d.last = r.optional_number<std::size_t>("last");
    d.after = r.optional_number<std::uint64_t>("after");
    return d;
}

}  // namespace endpoint_action

void add_endpoint_subcommands(Command& cmd) {
    endpoint_action::table.define(cmd);
}

namespace command {

void define_endpoint(Command& cmd) {
    add_endpoint_subcommands(cmd);
    cmd.about("Endpoint operations: list, lifecycle, fork, digest, access")
        .long_about(paragraphs("Endpoint operations: list, lifecycle, fork, digest, access",
                               {"The noun home for per-endpoint verbs (M8 decision 1). Bare `vyn endpoint` "
                                "renders the merged listing — every member subnet's endpoints grouped by "
                                "subnet, this session's own endpoint pinned distinctly at the top."}))
        .for_agents();
}

Endpoint read_endpoint(FieldReader& r) {
    return {r.optional_action(endpoint_action::table)};
}

}  // namespace command

std::expected<EndpointCmd, ParseError> match_endpoint_command(Matches& matches) {
    return endpoint_action::table.read(matches);
}

}  // namespace vyn::cli
