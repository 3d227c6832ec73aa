// The shell group's definitions and readers, in their listed order, and the
// command that mounts it. Vocabulary checks of `cmd` and `drive` are the
// handler's.
#include "vyn/cli/groups/shell.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace {

Arg owner() {
    return option("owner");
}
Arg shell_ref(const char* help) {
    return positional("shell_ref").required().help(help);
}

}  // namespace

namespace shell_action {

void define_spawn(Command& cmd) {
    cmd.arg(
           positional("adapter").required().help("The providing shell adapter (must be registered + active)"))
        .arg(option("alias").help("Optional owner-unique friendly label (interchangeable with the canonical "
                                  "id for addressing; never obscures the adapter)"))
        .arg(owner().help("Owning endpoint id (auto-detected from session if omitted)"))
        .about(
            "Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id "
            "`<adapter>-<n>` (smallest free n; teardown frees slots), starting offline (the "
            "launch + bind "
            "handshake brings it online)");
}

void define_list(Command& cmd) {
    cmd.arg(owner()).about("List this owner's instances: canonical id, alias, adapter, status");
}

void define_teardown(Command& cmd) {
    cmd.arg(shell_ref("Canonical id or alias"))
        .arg(owner())
        .about("Destroy an instance (perch removed; mint slot + alias freed)");
}

void define_rename(Command& cmd) {
    cmd.arg(shell_ref("Canonical id or current alias"))
        .arg(positional("alias").required().help("The new alias"))
        .arg(owner())
        .about("Set/replace an instance's alias (owner-unique)");
}

void define_cmd(Command& cmd) {
    cmd.arg(shell_ref("Canonical id or alias"))
        // Once the op begins, every later word is the op's, hyphen words included.
        .arg(positional("op").trailing().help(
            "The capability op + args (vocabulary-checked against the manifest)"))
        .arg(owner())
        .about(
            "Drive the shell with a typed capability command (the durable command channel): the op + "
            "positional args are vocabulary-checked against the manifest's `[shell.capabilities]`, "
            "spooled on the shell perch, and drained by the manifest's `command_receipt` mode (relay "
            "/ "
            "stdin)");
}

void define_drive(Command& cmd) {
    cmd.arg(shell_ref("Canonical id or alias"))
        .arg(option("drive_type")
                 .long_form("type")
                 .required()
                 .help("The drive payload type (vocabulary-checked against `[shell.drive]`)"))
        .arg(positional("payload").required().help(
            "The opaque control payload (descriptive text / encoded blob reference)"))
        .arg(owner())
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
    cmd.arg(shell_ref("Canonical id or alias"))
        .arg(positional("direction")
                 .required()
                 .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"))
        .arg(owner())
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
    cmd.arg(shell_ref("Canonical id or alias"))
        .arg(positional("text").help("The text payload"))
        .arg(option("file").path().help("A file to transfer to the shell"))
        .arg(owner())
        .about(
            "Send a text and/or file payload down the durable 2-way text+file channel "
            "(agent→shell; the "
            "shell answers via ordinary `vyn send`). File transfers are "
            "progress-queryable by xfer id");
}

void define_relink(Command& cmd) {
    cmd.arg(shell_ref("Canonical id or alias"))
        .arg(owner())
        .arg(flag("force").help("Relink an instance whose binary is STILL RUNNING: stop it first "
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

Spawn read_spawn(FieldReader& r) {
    return {r.text("adapter"), r.optional_text("alias"), r.optional_text("owner")};
}
List read_list(FieldReader& r) {
    return {r.optional_text("owner")};
}
Teardown read_teardown(FieldReader& r) {
    return {r.text("shell_ref"), r.optional_text("owner")};
}
Rename read_rename(FieldReader& r) {
    return {r.text("shell_ref"), r.text("alias"), r.optional_text("owner")};
}
Cmd read_cmd(FieldReader& r) {
    return {r.text("shell_ref"), r.texts("op"), r.optional_text("owner")};
}
Drive read_drive(FieldReader& r) {
    return {r.text("shell_ref"), r.text("drive_type"), r.text("payload"), r.optional_text("owner")};
}
Tunnel read_tunnel(FieldReader& r) {
    return {r.text("shell_ref"), r.text("direction"), r.optional_text("owner")};
}
Send read_send(FieldReader& r) {
    return {r.text("shell_ref"), r.optional_text("text"), r.optional_path("file"), r.optional_text("owner")};
}
Relink read_relink(FieldReader& r) {
    return {r.text("shell_ref"), r.optional_text("owner"), r.flag("force")};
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

Shell read_shell(FieldReader& r) {
    return {r.action(shell_action::table)};
}

}  // namespace command

std::expected<ShellAction, ParseError> shell_record_from_matches(Matches& matches) {
    return shell_action::table.read(matches);
}

}  // namespace vyn::cli
