// The root command `vyn`, its own leaf commands (definitions and readers),
// and the conversion of a parse result into `Cli`. Fields are read in record
// order and each value is moved out of the parse result as it is read.
#include "vyn/cli/groups/root.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/proto/version.hpp"

namespace vyn::cli {

namespace {

// The docs server listens on loopback at its default port.
constexpr std::string_view default_docs_address = "http://127.0.0.1:5474/";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

namespace command {

void define_send(Command& cmd) {
    cmd.arg(positional(&Send::target).required().help("Target perch id"))
        .arg(option(&Send::from)
                 .help("Sender id carried structurally as the message `from` (auto-detected from session if "
                       "omitted)"))
        .arg(flag(&Send::idle_only)
                 .conflicts_with(&Send::active_only)
                 .help(
                     "Deliver only when the target is idle (the idle/wake window); hold until then and never "
                     "surface to the target's active poll"))
        .arg(flag(&Send::active_only)
                 .hidden_alias("deferred")
                 .help("Deliver only through the target's own poll (the no-interrupt hook channel); never "
                       "wakes an "
                       "idle target. Replaces the old --deferred"))
        .arg(flag(&Send::ephemeral)
                 .help("Drop the message if it cannot be delivered in its window, instead of spooling until "
                       "delivered"))
        .arg(flag(&Send::prefer_native)
                 .conflicts_with(&Send::force_native)
                 .help("Deliver through the target's translation binary when one is running, else fall back "
                       "to the "
                       "normal channel. Delivers regardless of idle/active"))
        .arg(flag(&Send::force_native)
                 .help("Deliver ONLY through the target's translation binary — no fallback and no spooling. "
                       "If no "
                       "binary is running the send is reported undelivered"))
        .arg(option(&Send::json_payload)
                 .value_name("JSON")
                 .help("Attach an opaque JSON metadata blob alongside the message body, carried verbatim for "
                       "the "
                       "receiving adapter to parse. Does not replace the body"))
        .arg(flag(&Send::seal)
                 .help("Seal this message: the TOTP mint ceremony runs over the exact bytes to be delivered, "
                       "and the "
                       "message "
                       "carries the seal token as an envelope attribute. Nothing is sent unless the ceremony "
                       "admits"))
        .arg(option(&Send::subnet)
                 .value_name("SUBNET")
                 .requires_arg(&Send::seal)
                 .help(
                     "Binding subnet for --seal (defaults to the sender's anchor subnet, or the first subnet "
                     "shared with the destination)"))
        .arg(flag(&Send::user_msg)
                 .help("Request the `user-msg` type (the user's authority). Honored only from a user-backed "
                       "origin (a Gateway "
                       "endpoint, or the local user's own CLI); an agent-family sender is re-stamped to "
                       "plain `msg`"))
        .arg(option(&Send::attachment)
                 .value_name("PATH")
                 .path()
                 .repeatable()
                 .help("Attach a file: its bytes are SNAPSHOT at send time and served, and the message "
                       "carries the "
                       "link. Nothing is pushed to the receiver. Repeatable"))
        .arg(
            option(&Send::ttl)
                .value_name("DUR")
                .requires_arg(&Send::attachment)
                .help("Lifetime for this send's attachments (default 30d). A unit is required: s, m, h or d"))
        .arg(option(&Send::reply_to)
                 .value_name("ID")
                 .help("Short-ID of the message this replies to; carried in the envelope so an adapter may "
                       "render "
                       "a thread. An unknown parent is carried, not refused"))
        .about("Send a message (body read from stdin); fire-and-forget")
        .for_agents();
}

void define_ring(Command& cmd) {
    cmd.arg(positional(&Ring::target).required().help("Target perch id"))
        .arg(option(&Ring::from).help("Sender id (auto-detected from session if omitted)"))
        .arg(option(&Ring::timeout)
                 .default_value("30")
                 .value_parser([](std::string_view text) -> std::expected<std::string, std::string> {
                     if (auto parsed = parse_ring_timeout(text); !parsed)
                         return std::unexpected(parsed.error());
                     return std::string(text);
                 })
                 .help("How long to wait for a reply before giving up. A bare number is MINUTES (an agent "
                       "answers "
                       "on agent time); an explicit `s` or `m` suffix sets the unit, so `90s` and `2m` both "
                       "work"))
        .about("Send and block for a reply (body read from stdin)")
        .long_about(paragraphs("Send and block for a reply (body read from stdin)",
                               {"The reply body is printed to stdout; gives up after --timeout."}))
        .for_agents();
}

void define_ready(Command& cmd) {
    cmd.arg(positional(&Ready::id).required().help("This agent's perch id"))
        .arg(flag(&Ready::once)
                 .help("Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that "
                       "cannot host a long-running listener)"))
        .arg(option(&Ready::subnet)
                 .help("Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor "
                       "is assigned at creation, never guessed)"))
        .about("Become reachable: register the perch and listen (blocks)")
        .long_about(
            paragraphs("Become reachable: register the perch and listen (blocks)",
                       {"Drains the spooled backlog first; each received message prints to stdout. With "
                        "--once, runs a single drain+receive cycle and exits."}))
        .for_agents();
}

void define_whoami(Command& cmd) {
    cmd.about("Who am I? This session's own endpoint, identity-only and fast")
        .long_about(
            paragraphs("Who am I? This session's own endpoint, identity-only and fast",
                       {"Resolves the calling session to its endpoint ($QAV_SESSION_ID / $VYN_AGENT_ID / "
                        "process ancestry) and "
                        "prints that one endpoint's SELF line — id, liveness, description. Never enumerates "
                        "the roster, never "
                        "derives projects, never touches git or the network, so it answers in bounded time "
                        "from hooks and "
                        "scripts under deadlines. For the full roster view use `vyn endpoint list`."}))
        .for_agents();
}

void define_how_to(Command& cmd) {
    cmd.arg(positional(&HowTo::topic).help("The topic to print (omit to list available topics)"))
        .about("Task-oriented instructions for agents: `how-to <topic>`")
        .long_about(
            paragraphs("Task-oriented instructions for agents: `how-to <topic>`",
                       {"The binary's own usage guidance, written for an agent to read and follow. Bare "
                        "`how-to` lists the topics."}))
        .for_agents();
}

void define_rc(Command& cmd) {
    const std::string code_help =
        "The current six-digit code for the endpoint's subnet, when the endpoint asks for one before handing "
        "over "
        "its controls";
    cmd.arg(positional(&Rc::id).required().help("The endpoint id whose broker-held session to attach"))
        .arg(flag(&Rc::view).conflicts_with(&Rc::take).help("Read-only: render output, forward no input"))
        .arg(flag(&Rc::take).help(
            "Take control: kick the current controller (a loud notice to them) and drive. Use on "
            "an endpoint another node controls"))
        .arg(option(&Rc::code).secret().help(code_help).long_help(paragraphs(
            code_help,
            {"The engine room is the one that does. Either the subnet's member code or its admin code is "
             "accepted. Wrong codes are rate-limited and, repeated, raise a notification. Omit it to be "
             "prompted interactively (Esc cancels) — preferred where possible, since a code passed on the "
             "command line is readable by other processes on this machine while it is still valid."})))
        .about("Attach a local terminal to a broker-held endpoint PTY")
        .long_about(paragraphs(
            "Attach a local terminal to a broker-held endpoint PTY",
            {"Connects to an vyn-hosted session and drives it as a terminal. Local is the degenerate "
             "single-node "
             "case of the cross-node attach (one pump, loopback peer). Detach with the **ctrl-b** prefix "
             "then `d` "
             "(`ctrl-b ctrl-b` sends a literal ctrl-b); detaching leaves the session running on the broker. "
             "`--view` watches read-only."}));
}

void define_go(Command& cmd) {
    cmd.arg(positional(&Go::id).required().help("The endpoint id to be taken to"))
        .about("Take me to this endpoint — whatever state it is in")
        .long_about(paragraphs(
            "Take me to this endpoint — whatever state it is in",
            {"The one verb for \"put me at the controls of `<id>`\". It reads the endpoint's state and does "
             "whatever "
             "that state needs before handing you the terminal: attaches when it is already up, asks before "
             "kicking "
             "a controller off it, wakes it when it is resting, resumes its latest session when it is "
             "offline, and "
             "starts its first session when it has never run one. The lifecycle verbs under `endpoint` "
             "(**create**/**start**/**resume**) are the same steps taken one at a time, without the "
             "attach."}));
}

void define_fetch(Command& cmd) {
    cmd.arg(positional(&Fetch::url)
                .required()
                .help("A full node-prefixed URL, or the `<node>/f/<name>` shorthand"))
        .arg(positional(&Fetch::dest)
                 .path()
                 .help("Where to write it; defaults to the served name in this directory"))
        .arg(flag(&Fetch::force).help("Overwrite an existing destination"))
        .about("Pull a served file to a local path")
        .long_about(
            paragraphs("Pull a served file to a local path",
                       {"`vyn fetch <node>/f/<name> [dest]`. Exit 0 wrote the file, 3 the owner refused it "
                        "(an access decision — do not retry), 1 everything else."}));
}

void define_install(Command& cmd) {
    cmd.arg(option(&Install::dir).path().help("Install dir override (default: the vyn home's bin dir)"))
        .arg(flag(&Install::no_path).help("Skip user-PATH registration"))
        .arg(option(&Install::expect_sha256)
                 .value_name("HEX")
                 .help("Refuse unless THESE bytes hash to this sha256 — the anchor the LAN bootstrap "
                       "listener prints. "
                       "The hash of what you downloaded is printed BEFORE it is compared, so an operator can "
                       "read "
                       "both"))
        .arg(option(&Install::release_json)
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

void define_vyn(Command& cmd) {
    cmd.hidden();
}

void define_spool_audit(Command& cmd) {
    cmd.arg(positional(&SpoolAudit::id).required().help("The endpoint id whose spool to read"))
        .arg(flag(&SpoolAudit::json).help("Emit the audit rows as JSON (default: a human table)"))
        .about(
            "Debug read of a perch's spool taker-audit (W5, REQ-SPOOL-TAKE-AUDIT): every retained row with "
            "WHO "
            "took it (leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a public verb (so "
            "no "
            "docs-drift)")
        .hidden();
}

}  // namespace command

std::string root_about() {
    return "vyn — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent "
           "lifecycle, "
           "terminal hosting, P2P networking, seamless self-update. Docs: " +
           std::string(default_docs_address) + " (vyn docs url)";
}

namespace {

Command root_command_frame() {
    Command root("vyn");
    root.arg(flag(&Cli::json)
                 .global()
                 .help("Emit machine-readable JSON instead of the human view. Honored by the read/status "
                       "commands (list, "
                       "whoami, "
                       "status, description, role, the *-list queries, how-to); action commands ignore it"));
    return root;
}

}  // namespace

Command cli_command() {
    Command root = root_command_frame();
    command::table.define(root);
    return std::move(root.version(std::string(proto::product_version)).about(root_about()));
}

Command cli_command_only(std::string_view only) {
    Command root = root_command_frame();
    command::table.define_only(root, only);
    return std::move(root.version(std::string(proto::product_version)).about(root_about()));
}

std::expected<Cli, ParseError> cli_from_matches(Matches& matches) {
    return read_record<Cli>(matches);
}

std::expected<CliCommand, ParseError> cli_command_from_matches(Matches& matches) {
    return command::table.read(matches);
}

std::expected<RingTimeout, std::string> parse_ring_timeout(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && is_ascii_space(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_ascii_space(t.back()))
        t.remove_suffix(1);
    bool minutes = true;
    if (t.ends_with('s')) {
        minutes = false;
        t.remove_suffix(1);
    } else if (t.ends_with('m')) {
        t.remove_suffix(1);
    }
    const bool digits_only = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits_only)
        return std::unexpected(fmt::format(
            "invalid timeout {}: use a number of minutes (30), or a number with an explicit unit (90s, 2m)",
            text));
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), count);
    if (ec != std::errc{} || end != t.data() + t.size())
        return std::unexpected(fmt::format("invalid timeout {}: the value does not fit", text));
    return RingTimeout{count, minutes};
}

}  // namespace vyn::cli
