// The api verbs of hosted shells, whose link token is their only
// credential, and the engine room's access verbs. Link tokens and the admin
// code are secrets: a refusal names their option, never the value. Surface
// and direction words are plain text here; the handlers judge them.
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/api.hpp"

namespace vyn::cli::api_verb {

namespace {

constexpr const char* shell_instance_help = "The shell instance id (must match the link token's instance)";
constexpr const char* calling_id_help = "The calling endpoint id";

Arg link_arg(ValueField link) {
    return option(link).required().secret().help("Shell link token (the per-link credential from launch)");
}

// The engine-room verbs: the about, and a long about whose first paragraph
// is the about with a full stop.
void engine_room_about(Command& cmd, const char* about, const char* second) {
    cmd.about(about).long_about(paragraphs(about, {second}));
}

}  // namespace

void define_bind_shell(Command& cmd) {
    cmd.arg(option(&BindShell::link_token)
                .long_form("link")
                .required()
                .secret()
                .help("The link token the broker minted at launch"))
        .about(
            "Shell-binary bind: the type=Shell flavor of `bind`. Resolves the instance **by link token "
            "alone** (the spawn template carries only `{link_token}` — \"owner from the link\") and flips "
            "it online. The credential IS the auth: no token, no bind");
}

void define_emit(Command& cmd) {
    cmd.arg(positional(&Emit::id).required())
        .arg(option(&Emit::type).required())
        .arg(positional(&Emit::payload)
                 .required()
                 .help("The sensory payload (descriptive text / encoded blob reference)"))
        .arg(link_arg(&Emit::link))
        .about(
            "Emit a Shell sensory payload to the owner's **live** session. REST-only by definition: never "
            "spooled, dropped with a diagnostic when the owner isn't live. The link token is the auth");
}

void define_drive_poll(Command& cmd) {
    cmd.arg(positional(&DrivePoll::id).required().help(shell_instance_help))
        .arg(link_arg(&DrivePoll::link))
        .about(
            "Take-and-clear a Shell's pending ephemeral frames: the shell-side drain of the owner→shell "
            "control channel AND of the owner's pushed busy/idle state. REST-only, exactly-once — the daemon "
            "serves the single latest frame of each kind and ONLY when the link matches that slot's "
            "write-time stamp (no stale-control replay on relink). The link token is the auth (mirrors "
            "`emit`). Each pending frame prints to stdout on its own line, in class order: the drive frame, "
            "then the activity frame, then the attachment frame — so a poll may print none, one, or several. "
            "STDOUT carries frames and nothing else; the per-poll status line (`DRIVE_DELIVERED:` / "
            "`ACTIVITY_DELIVERED:` / `ATTACH_DELIVERED:` / `DRIVE_EMPTY:`) and every diagnostic go to "
            "STDERR, so a reader that merges the two streams sees non-frame lines interleaved and must not "
            "key on line count. Parse the `type` attribute and ignore what you don't know");
}

void define_tunnel(Command& cmd) {
    cmd.arg(positional(&Tunnel::id).required().help(shell_instance_help))
        .arg(positional(&Tunnel::direction)
                 .required()
                 .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"))
        .arg(link_arg(&Tunnel::link))
        .about(
            "Use the shell end of the opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
            "taxonomy never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin "
            "into the tunnel; `recv` drains buffered bytes to raw stdout. The link token is the auth "
            "(mirrors `drive-poll`); the stream resolves only under the live link generation. "
            "Poll-drained at the surface");
}

void define_owner_shutdown(Command& cmd) {
    cmd.arg(positional(&OwnerShutdown::id).required().help(shell_instance_help))
        .arg(link_arg(&OwnerShutdown::link))
        .about(
            "A shell suspends its linked owner directly, bypassing agent comms — gated by the manifest "
            "`can_shutdown` pre-consent grant, fail-closed. The firing shell cascades offline with its "
            "siblings, by design");
}

void define_access_refresh(Command& cmd) {
    cmd.arg(positional(&AccessRefresh::subnet)
                .required()
                .help("The subnet whose captured fallbacks to refresh"))
        .arg(positional(&AccessRefresh::id).required().help(calling_id_help));
    auth_flags_define(cmd);
    engine_room_about(
        cmd,
        "Re-read the subnet-wide access fallbacks this node captured when it joined, after the subnet's mode "
        "has changed",
        "Updates only the fallbacks the subnet supplies, never the access rules you set on this node, which "
        "stay yours. Only this node's engine room may run it, and only for a subnet it has been empowered "
        "over.");
}

void define_empower(Command& cmd) {
    cmd.arg(positional(&Empower::subnet).required().help("The subnet to gain authority over"))
        .arg(positional(&Empower::id).required().help(calling_id_help))
        .arg(option(&Empower::admin_code).required().secret().help("The subnet's current admin code"));
    auth_flags_define(cmd);
    engine_room_about(cmd,
                      "Gain authority over a subnet's control-surface modes by proving that subnet's admin "
                      "code, for the rest of this session",
                      "Only this node's engine room may run it. The grant ends when the session ends or the "
                      "controller detaches — it is never stored.");
}

void define_access_node_mode(Command& cmd) {
    cmd.arg(positional(&AccessNodeMode::mode)
                .required()
                .one_of({"open", "closed"})
                .help("`open` (callers allowed unless a rule denies) or `closed` (callers blocked unless a "
                      "rule allows)"))
        .arg(positional(&AccessNodeMode::id).required().help(calling_id_help));
    auth_flags_define(cmd);
    engine_room_about(cmd, "Set this node's own default posture for callers no rule names",
                      "Only this node's engine room may run it. It sets the node-wide default; the rules you "
                      "wrote for particular endpoints and nodes are untouched.");
}

void define_access_node_surface_mode(Command& cmd) {
    cmd.arg(positional(&AccessNodeSurfaceMode::surface)
                .required()
                .help("The control surface to set a posture for (`DISCOVER`, `MSG`, …)"))
        .arg(positional(&AccessNodeSurfaceMode::mode)
                 .required()
                 .one_of({"open", "closed", "unset"})
                 .help("`open`, `closed`, or `unset` (remove this node's entry)"))
        .arg(positional(&AccessNodeSurfaceMode::id).required().help(calling_id_help));
    auth_flags_define(cmd);
    engine_room_about(
        cmd, "Set this node's own posture for ONE control surface",
        "Only this node's engine room may run it. `unset` removes this node's entry for the surface, which "
        "is "
        "not the same as `open`: a surface that is on by default is on again, and an ordinary one falls back "
        "to this node's default posture.");
}

}  // namespace vyn::cli::api_verb
