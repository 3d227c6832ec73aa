// The subnet group's definitions and readers, and the command that mounts it.
// The parser validates no value; only --open and --closed exclude each other.
#include "vyn/cli/groups/subnet.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace {

constexpr const char* save_help = "Also persist as the startup default (survives daemon restarts)";

Command& describe(Command& cmd, const char* about, std::string_view paragraph) {
    return cmd.about(about).long_about(paragraphs(about, {paragraph}));
}

}  // namespace

namespace subnet_action {

void define_status(Command& cmd) {
    describe(cmd, "Show subnet membership: name, paired nodes, endpoints",
             "Never prints seeds, epochs, or pairing codes. Bare `vyn subnet` is the same view.")
        .arg(positional(&Status::name).help("Limit to one subnet (all member subnets otherwise)"))
        .arg(flag(&Status::nodes).help("Per-node rows: label, online/offline, [online endpoints/total]"));
}

void define_create(Command& cmd) {
    describe(cmd, "Mint a fresh subnet and print its joining material",
             "This node becomes the sole seed-holder. Mints BOTH subnet keys — the "
             "member key (current 6-digit "
             "code, `otpauth://` URI, terminal QR) and the admin key, whose "
             "provisioning material is shown HERE "
             "AND NOWHERE ELSE, EVER: scan it now or the subnet has no admin "
             "authority. Also states the subnet's "
             "control-surface mode — asked with no preselection unless "
             "`--open`/`--closed` says it outright. "
             "Gated behind OS elevation (the seed-reveal path).")
        .arg(positional(&Create::name).required().help("The new subnet's name"))
        .arg(flag(&Create::open)
                 .conflicts_with(&Create::closed)
                 .help("Unlisted subjects are ALLOWED on every control surface (today's fleet posture). "
                       "Skips the mode "
                       "question — for scripted creation"))
        .arg(flag(&Create::closed)
                 .help("Unlisted subjects are BLOCKED unless an explicit rule allows. Skips the "
                       "mode question — for scripted creation"));
}

void define_show_code(Command& cmd) {
    describe(cmd, "Show a subnet's current 6-digit pairing code (+ URI and QR)",
             "The re-provisioning surface: prints the same joining material as `create` — current "
             "code, `otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or read the code "
             "from your authenticator app). With no name the node's sole subnet is used; if it holds "
             "several, the name is required (never guessed).")
        .arg(positional(&ShowCode::name)
                 .help("Which subnet's code to show. Required only when the node holds several"));
}

void define_join(Command& cmd) {
    describe(cmd, "Pair this machine into an existing subnet (guided)",
             "Finds a member machine over LAN + relay rendezvous and runs the code-authenticated "
             "pairing ceremony against it. Prompts for the name and code when omitted (interactive "
             "terminals). Gated behind OS elevation — joining enrolls this whole machine.")
        .arg(positional(&Join::name).help("The subnet to join (as named on the member machine)"))
        // The pairing code authenticates the ceremony: never echoed in a parse error.
        .arg(option(&Join::code)
                 .secret()
                 .help("The current 6-digit code (`vyn subnet show-code` on a "
                       "member machine, or your authenticator "
                       "app)"))
        .arg(flag(&Join::verbose)
                 .help("Print a detailed discovery trace (rendezvous attempts, elapsed vs "
                       "deadline, the last concrete "
                       "error) when the search struggles or fails — for diagnosing a join "
                       "that can't find a member"));
}

void define_leave(Command& cmd) {
    describe(cmd, "Exit a subnet: drop its membership and trust material from this node",
             "Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot "
             "here. Gated behind OS elevation (membership exit destroys trust material). The remaining "
             "members still hold the old seed — rotate it there if this machine should not rejoin.")
        .arg(positional(&Leave::name).required().help("The held subnet to leave"));
}

void define_prune(Command& cmd) {
    describe(cmd, "Remove a dead node identity's trust rows (and registry rows)",
             "The cleanup verb for a machine that re-paired under a new identity or is gone for good: "
             "its stale trust rows cost a dial every pump tick. Takes a full pubkey hex, an unambiguous "
             "prefix, or a node label. Gated behind OS elevation (trust mutation).")
        .arg(positional(&Prune::node)
                 .required()
                 .help("The dead identity: pubkey hex, unambiguous prefix, or label"));
}

void define_revoke(Command& cmd) {
    describe(cmd, "Revoke node(s) fleet-wide and rotate the subnet seed",
             "The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster "
             "tombstone now — so "
             "every member drops the node within a roster round — then schedules one seed "
             "rotation at the close "
             "of a coalescing window (default 1h); further revokes in the window join the same "
             "rotation (one "
             "epoch bump). Benign offliners auto-heal across the rotation (re-seed grace); the "
             "revoked node is "
             "locked out and must re-pair. Each target is a pubkey hex, an unambiguous prefix, "
             "or a label. Gated "
             "behind OS elevation.")
        .arg(positional(&Revoke::nodes)
                 .required()
                 .repeatable()
                 .help("The identities to revoke: pubkey hex, unambiguous prefix, or label"))
        .arg(flag(&Revoke::force_rotate_seed)
                 .help("Rotate the seed immediately instead of at the window's close — the "
                       "compromised-node "
                       "path (a benign offliner may then fall behind and must re-pair rather than "
                       "re-seed)"));
}

void define_detach(Command& cmd) {
    describe(cmd, "Stop serving a held subnet (the daemon keeps running)",
             "The membership (seed) stays on disk, but this node neither advertises into nor connects "
             "to the subnet — pairing responder, rendezvous meet, and registry gossip all skip it. "
             "Takes effect within one pump cadence; `vyn subnet attach` reverses it.")
        .arg(positional(&Detach::name).required().help("The held subnet to stop serving"))
        .arg(flag(&Detach::save).help(save_help));
}

void define_attach(Command& cmd) {
    describe(cmd, "Resume serving a detached subnet",
             "Advertising + connecting restart within one pump cadence.")
        .arg(positional(&Attach::name).required().help("The held subnet to serve again"))
        .arg(flag(&Attach::save).help(save_help));
}

void define_notify(Command& cmd) {
    describe(cmd, "Issue a subnet-wide user notification",
             "Produced into the replicated notification spool and first-fired at the user's "
             "most-recently-active endpoint in that subnet. Body from the trailing arg, or stdin when "
             "omitted. Targets the calling endpoint's ANCHOR subnet unless `--target` names another (M8 "
             "decision 25: no resolvable anchor + no `--target` = refuse).")
        .arg(positional(&Notify::body).help("Notification body (read from stdin when omitted)"))
        .arg(option(&Notify::target).help("Target subnet (defaults to the calling endpoint's anchor subnet)"))
        .arg(option(&Notify::from).help("Issuer endpoint id (auto-detected from session if omitted)"));
}

}  // namespace subnet_action

namespace command {

void define_subnet(Command& cmd) {
    subnet_action::table.define(cmd);
    cmd.about("Subnet membership: status, create, show-code")
        .long_about(
            paragraphs("Subnet membership: status, create, show-code",
                       {"A subnet is a private group of paired machines — your agents reach each other "
                        "across every member node. Bare `vyn subnet` shows the membership status view."}));
}

}  // namespace command

std::expected<SubnetAction, ParseError> subnet_record_from_matches(Matches& matches) {
    return subnet_action::table.read(matches);
}

}  // namespace vyn::cli
