// The top-level commands with which agents and people message and reach
// sessions: send, ring, seal, ready, whoami, how-to, rc, go and msg.
#include "top_level_commands.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/msg.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/groups/seal.hpp"

namespace vyn::cli::top_level {

// Builds the parser definitions of the messaging commands. Each function constructs a Command,
// chains its arguments and help texts onto it and returns it; the functions share no state, so
// they can be called in any order. The definitions hold just what can be judged from the command
// line alone, such as required, conflicting and dependent arguments. seal and msg take their
// subcommands from their group's own function, which fills a local Command before the help is
// added.
Command send() {
    // The message body is not an argument, since it comes from stdin; target is the one required
    // value. Conflicts and dependencies name other arguments by string id, which the compiler does
    // not check, so renaming an id means changing each reference to it. For example, `--ttl 2h`
    // without an attachment breaks the requires_arg rule, as does `--subnet` without `--seal`.
    // Each conflict is written on one side of its pair: idle_only names active_only, and
    // prefer_native names force_native. No rule here links the idle/active pair with the native
    // pair.
    return Command("send")
        .arg(positional("target").required().help("Target perch id"))
        .arg(option("from").help(
            "Sender id carried structurally as the message `from` (auto-detected from session if omitted)"))
        .arg(flag("idle_only")
                 .conflicts_with("active_only")
                 .help(
                     "Deliver only when the target is idle (the idle/wake window); hold until then and never "
                     "surface to the target's active poll"))
        .arg(flag("active_only")
                 .hidden_alias("deferred")
                 .help("Deliver only through the target's own poll (the no-interrupt hook channel); never "
                       "wakes an "
                       "idle target. Replaces the old --deferred"))
        .arg(flag("ephemeral")
                 .help("Drop the message if it cannot be delivered in its window, instead of spooling until "
                       "delivered"))
        .arg(flag("prefer_native")
                 .conflicts_with("force_native")
                 .help("Deliver through the target's translation binary when one is running, else fall back "
                       "to the "
                       "normal channel. Delivers regardless of idle/active"))
        .arg(flag("force_native")
                 .help("Deliver ONLY through the target's translation binary — no fallback and no spooling. "
                       "If no "
                       "binary is running the send is reported undelivered"))
        .arg(option("json_payload")
                 .value_name("JSON")
                 .help("Attach an opaque JSON metadata blob alongside the message body, carried verbatim for "
                       "the "
                       "receiving adapter to parse. Does not replace the body"))
        .arg(flag("seal").help(
            "Seal this message: the TOTP mint ceremony runs over the exact bytes to be delivered, and the "
            "message "
            "carries the seal token as an envelope attribute. Nothing is sent unless the ceremony admits"))
        .arg(option("subnet").value_name("SUBNET").requires_arg("seal").help(
            "Binding subnet for --seal (defaults to the sender's anchor subnet, or the first subnet "
            "shared with the destination)"))
        .arg(flag("user_msg")
                 .help("Request the `user-msg` type (the user's authority). Honored only from a user-backed "
                       "origin (a Gateway "
                       "endpoint, or the local user's own CLI); an agent-family sender is re-stamped to "
                       "plain `msg`"))
        .arg(option("attachment")
                 .value_name("PATH")
                 .path()
                 .repeatable()
                 .help("Attach a file: its bytes are SNAPSHOT at send time and served, and the message "
                       "carries the "
                       "link. Nothing is pushed to the receiver. Repeatable"))
        .arg(
            option("ttl")
                .value_name("DUR")
                .requires_arg("attachment")
                .help("Lifetime for this send's attachments (default 30d). A unit is required: s, m, h or d"))
        .arg(option("reply_to")
                 .value_name("ID")
                 .help("Short-ID of the message this replies to; carried in the envelope so an adapter may "
                       "render "
                       "a thread. An unknown parent is carried, not refused"))
        .about("Send a message (body read from stdin); fire-and-forget");
}

// Differs from send in waiting for an answer, so it carries a timeout. The default is the text 30,
// which by the bare-number rule means thirty minutes, not thirty seconds.
Command ring() {
    return Command("ring")
        .arg(positional("target").required().help("Target perch id"))
        .arg(option("from").help("Sender id (auto-detected from session if omitted)"))
        .arg(option("timeout")
                 .default_value("30")
                 .value_parser([](std::string_view text) -> std::expected<std::string, std::string> {
                     // The parse is a check only: its result is dropped and its error text becomes
                     // the argument's error, so a bad timeout is refused before any message goes
                     // out.
                     if (auto parsed = parse_ring_timeout(text); !parsed)
                         return std::unexpected(parsed.error());
                     // Hands on the text as typed, because this parser's value type is a string.
                     // `90s` stays `90s` and `2m` stays `2m`, so code that needs a duration has to
                     // parse the text again, and should use parse_ring_timeout to keep the same
                     // meaning for bare numbers. The copy also frees the result from the lifetime
                     // of the viewed argument.
                     return std::string(text);
                 })
                 .help("How long to wait for a reply before giving up. A bare number is MINUTES (an agent "
                       "answers "
                       "on agent time); an explicit `s` or `m` suffix sets the unit, so `90s` and `2m` both "
                       "work"))
        .about("Send and block for a reply (body read from stdin)")
        .long_about(paragraphs("Send and block for a reply (body read from stdin)",
                               {"The reply body is printed to stdout; gives up after --timeout."}));
}

// Mounts the seal group. Since a subcommand is required, a bare `vyn seal` is a parse error and
// has no default view.
Command seal() {
    Command cmd("seal");
    // Fills cmd in place; the returned handle is used just to add the requirement, and the help
    // texts are then set on the same cmd below.
    seal_subcommands(cmd).subcommand_required();
    return cmd.about("Wax seals: mint a citable proof of user authority over content")
        .long_about(paragraphs("Wax seals: mint a citable proof of user authority over content",
                               {"The mint runs the TOTP human-presence ceremony at the minter's attached "
                                "controller; the read verbs (describe/verify) live under `vyn api seal`."}));
}

// The id is required here, unlike in whoami, which works out the endpoint from the session.
Command ready() {
    // subnet stays optional for the parser although a new endpoint on a multi-subnet node needs
    // it. Whether that applies depends on the node's state, which the command line does not show,
    // so the definition cannot mark it as required.
    return Command("ready")
        .arg(positional("id").required().help("This agent's perch id"))
        .arg(flag("once").help(
            "Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that "
            "cannot host a long-running listener)"))
        .arg(option("subnet").help(
            "Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor "
            "is assigned at creation, never guessed)"))
        .about("Become reachable: register the perch and listen (blocks)")
        .long_about(
            paragraphs("Become reachable: register the perch and listen (blocks)",
                       {"Drains the spooled backlog first; each received message prints to stdout. With "
                        "--once, runs a single drain+receive cycle and exits."}));
}

// Takes no arguments at all: the endpoint to report comes from the calling session and its
// environment. An argument that asks about another endpoint would go against the identity-only
// promise in the help.
Command whoami() {
    return Command("whoami")
        .about("Who am I? This session's own endpoint, identity-only and fast")
        .long_about(
            paragraphs("Who am I? This session's own endpoint, identity-only and fast",
                       {"Resolves the calling session to its endpoint ($QAV_SESSION_ID / $VYN_AGENT_ID / "
                        "process ancestry) and "
                        "prints that one endpoint's SELF line — id, liveness, description. Never enumerates "
                        "the roster, never "
                        "derives projects, never touches git or the network, so it answers in bounded time "
                        "from hooks and "
                        "scripts under deadlines. For the full roster view use `vyn endpoint list`."}));
}

// The function name has an underscore because a C++ identifier cannot hold a hyphen; the name
// users type is the string `how-to`.
Command how_to() {
    // topic is deliberately not marked required, as the bare command lists the topics. Its text is
    // not compared with a topic list here, so a misspelled topic still gets through this
    // definition.
    return Command("how-to")
        .arg(positional("topic").help("The topic to print (omit to list available topics)"))
        .about("Task-oriented instructions for agents: `how-to <topic>`")
        .long_about(
            paragraphs("Task-oriented instructions for agents: `how-to <topic>`",
                       {"The binary's own usage guidance, written for an agent to read and follow. Bare "
                        "`how-to` lists the topics."}));
}

// Defines a terminal attach with three modes: with neither flag it is a plain attach, `--view`
// only watches, and `--take` removes the present controller. `--view --take` together is a parse
// error, because watching and driving exclude each other.
Command rc() {
    // Kept in one string because both the short help and the first paragraph of the long help use
    // it, so the two cannot drift apart.
    const std::string code_help =
        "The current six-digit code for the endpoint's subnet, when the endpoint asks for one before handing "
        "over "
        "its controls";
    // code is optional because the need for it depends on the endpoint, and leaving it out leads
    // to the interactive prompt. It is marked secret, unlike the other arguments; keep that mark
    // when editing the chain.
    return Command("rc")
        .arg(positional("id").required().help("The endpoint id whose broker-held session to attach"))
        .arg(flag("view").conflicts_with("take").help("Read-only: render output, forward no input"))
        .arg(flag("take").help(
            "Take control: kick the current controller (a loud notice to them) and drive. Use on "
            "an endpoint another node controls"))
        .arg(option("code").secret().help(code_help).long_help(paragraphs(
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

// Offers no flag to choose between attaching, waking, resuming and starting. The choice follows
// from the endpoint's state at the time of the call, so the definition needs nothing but the id;
// users who want one particular step have the lifecycle verbs.
Command go() {
    return Command("go")
        .arg(positional("id").required().help("The endpoint id to be taken to"))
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

// Mounts the msg group in the same way as seal: the group function fills the local command, and a
// bare `vyn msg` is refused.
Command msg() {
    Command cmd("msg");
    msg_subcommands(cmd).subcommand_required();
    // Sets no long text, so the one-line summary has to show the full form of use by itself.
    return cmd.about("Read one message back by its short-ID (`vyn msg show <id>`)");
}

}  // namespace vyn::cli::top_level
