// The shell group's definitions and readers, in their listed order, and the
// command that mounts it. Vocabulary checks of `cmd` and `drive` are the
// handler's.
#include "vyn/cli/groups/shell.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace {

Arg owner(ValueField owner) {
    return option(owner);
}
Arg shell_ref(ValueField shell_ref, const char* help) {
    return positional(shell_ref).required().help(help);
}

}  // namespace

namespace shell_action {

void define_spawn(Command& cmd) {
    cmd.arg(positional(&Spawn::adapter)
                .required()
                .help("The providing shell adapter (must be registered + active)"))
        .arg(option(&Spawn::alias)
                 .help("Optional owner-unique friendly label (interchangeable with the canonical "
                       "id for addressing; never obscures the adapter)"))
        .arg(owner(&Spawn::owner).help("Owning endpoint id (auto-detected from session if omitted)"))
        .about(
            "Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id "
            "`<adapter>-<n>` (smallest free n; teardown frees slots), starting offline (the "
            "launch + bind "
            "handshake brings it online)");
}

void define_list(Command& cmd) {
    cmd.arg(owner(&List::owner)).about("List this owner's instances: canonical id, alias, adapter, status");
}

void define_teardown(Command& cmd) {
    cmd.arg(shell_ref(&Teardown::shell_ref, "Canonical id or alias"))
        .arg(owner(&Teardown::owner))
        .about("Destroy an instance (perch removed; mint slot + alias freed)");
}

void define_rename(Command& cmd) {
    cmd.arg(shell_ref(&Rename::shell_ref, "Canonical id or current alias"))
        .arg(positional(&Rename::alias).required().help("The new alias"))
        .arg(owner(&Rename::owner))
        .about("Set/replace an instance's alias (owner-unique)");
}

void define_cmd(Command& cmd) {
    cmd.arg(shell_ref(&Cmd::shell_ref, "Canonical id or alias"))
        // Once the op begins, every later word is the op's, hyphen words included.
        .arg(positional(&Cmd::op).trailing().help(
            "The capability op + args (vocabulary-checked against the manifest)"))
        .arg(owner(&Cmd::owner))
        .about(
            "Drive the shell with a typed capability command (the durable command channel): the op + "
            "positional args are vocabulary-checked against the manifest's `[shell.capabilities]`, "
            "spooled on the shell perch, and drained by the manifest's `command_receipt` mode (relay "
            "/ "
            "stdin)");
}

void define_drive(Command& cmd) {
    cmd.arg(shell_ref(&Drive::shell_ref, "Canonical id or alias"))
        .arg(option(&Drive::drive_type)
                 .long_form("type")
                 .required()
                 .help("The drive payload type (vocabulary-checked against `[shell.drive]`)"))
        .arg(positional(&Drive::payload)
                 .required()
                 .help("The opaque control payload (descriptive text / encoded blob reference)"))
        .arg(owner(&Drive::owner))
        .about(
            "Drive the shell with a typed, EPHEMERAL control payload: the owner→shell mirror of "
            "sensory. "
            "The drive-type is vocabulary-checked against `[shell.drive]`, held in a single "
            "latest-wins "
            "in-memory slot on the daemon, and drained by the shell's `api drive-poll --link`. NEVER "
            "spooled — an offline shell drops the payload with a diagnostic (control is "
            "live-or-drop, "
            "never replayed)");
}

void define_tunnel(Command& cmd) {
    cmd.arg(shell_ref(&Tunnel::shell_ref, "Canonical id or alias"))
        .arg(positional(&Tunnel::direction)
                 .required()
                 .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"))
        .arg(owner(&Tunnel::owner))
        .about(
            "Use the shell's opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
            "taxonomy "
            "never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin "
            "bytes into "
            "the tunnel; `recv` drains buffered bytes to stdout. The shell opts in via "
            "`[shell.tunnel]`; "
            "the tunnel lives for the link (a link-break closes it). Poll-drained at the surface");
}

void define_send(Command& cmd) {
    cmd.arg(shell_ref(&Send::shell_ref, "Canonical id or alias"))
        .arg(positional(&Send::text).help("The text payload"))
        .arg(option(&Send::file).path().help("A file to transfer to the shell"))
        .arg(owner(&Send::owner))
        .about(
            "Send a text and/or file payload down the durable 2-way text+file channel "
            "(agent→shell; the "
            "shell answers via ordinary `vyn send`). File transfers are "
            "progress-queryable by xfer id");
}

void define_relink(Command& cmd) {
    cmd.arg(shell_ref(&Relink::shell_ref, "Canonical id or alias"))
        .arg(owner(&Relink::owner))
        .arg(flag(&Relink::force)
                 .help("Relink an instance whose binary is STILL RUNNING: stop it first "
                       "(the ordinary link-break close "
                       "— pre-close instruction, termination window, authenticated kill), "
                       "then re-spawn and link. "
                       "Without it, a running instance refuses (relink is the online "
                       "switch). Refused on `ephemeral` "
                       "instances, whose close IS a teardown, and refused if the binary "
                       "cannot be proven stopped — "
                       "never launches a second one"))
        .about(
            "Bring an existing offline (persistent) instance back online: re-spawns the binary with "
            "a "
            "fresh link token; the perch onlines at its bind. A RUNNING instance refuses — `--force` "
            "stops it first, then relinks");
}

}  // namespace shell_action

namespace command {

void define_shell(Command& cmd) {
    shell_action::table.define(cmd).subcommand_required();
    cmd.about("Shell instances: mint, list, drive, tear down owned surfaces")
        .long_about(paragraphs("Shell instances: mint, list, drive, tear down owned surfaces",
                               {"The driven surfaces this agent owns. `spawn` MINTS a new instance identity "
                                "(`<adapter>-<n>`) — it is "
                                "not the online switch; bringing an existing offline instance back is "
                                "`relink` / `persistent` / wake."}))
        .for_agents();
}

}  // namespace command

std::expected<ShellAction, ParseError> shell_record_from_matches(Matches& matches) {
    return shell_action::table.read(matches);
}

}  // namespace vyn::cli
