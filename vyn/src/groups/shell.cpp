// The shell group's definitions, in their listed order, and the conversion
// into ShellAction. Vocabulary checks of `cmd` and `drive` are the handler's.
#include "vyn/cli/groups/shell.hpp"

#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

namespace {

Arg owner() {
    return option("owner");
}
Arg shell_ref(const char* help) {
    return positional("shell_ref").required().help(help);
}

}  // namespace

Command& shell_subcommands(Command& cmd) {
    return cmd
        .subcommand(
            Command("spawn")
                .arg(positional("adapter").required().help(
                    "The providing shell adapter (must be registered + active)"))
                .arg(option("alias").help(
                    "Optional owner-unique friendly label (interchangeable with the canonical "
                    "id for addressing; never obscures the adapter)"))
                .arg(owner().help("Owning endpoint id (auto-detected from session if omitted)"))
                .about("Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id "
                       "`<adapter>-<n>` (smallest free n; teardown frees slots), starting offline (the "
                       "launch + bind "
                       "handshake brings it online)"))
        .subcommand(Command("list").arg(owner()).about(
            "List this owner's instances: canonical id, alias, adapter, status"))
        .subcommand(Command("teardown")
                        .arg(shell_ref("Canonical id or alias"))
                        .arg(owner())
                        .about("Destroy an instance (perch removed; mint slot + alias freed)"))
        .subcommand(Command("rename")
                        .arg(shell_ref("Canonical id or current alias"))
                        .arg(positional("alias").required().help("The new alias"))
                        .arg(owner())
                        .about("Set/replace an instance's alias (owner-unique)"))
        .subcommand(
            Command("cmd")
                .arg(shell_ref("Canonical id or alias"))
                // Once the op begins, every later word is the op's, hyphen words included.
                .arg(positional("op").trailing().help(
                    "The capability op + args (vocabulary-checked against the manifest)"))
                .arg(owner())
                .about(
                    "Drive the shell with a typed capability command (the durable command channel): the op + "
                    "positional args are vocabulary-checked against the manifest's `[shell.capabilities]`, "
                    "spooled on the shell perch, and drained by the manifest's `command_receipt` mode (relay "
                    "/ "
                    "stdin)"))
        .subcommand(
            Command("drive")
                .arg(shell_ref("Canonical id or alias"))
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
                    "never replayed)"))
        .subcommand(
            Command("tunnel")
                .arg(shell_ref("Canonical id or alias"))
                .arg(positional("direction")
                         .required()
                         .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"))
                .arg(owner())
                .about("Use the shell's opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
                       "taxonomy "
                       "never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin "
                       "bytes into "
                       "the tunnel; `recv` drains buffered bytes to stdout. The shell opts in via "
                       "`[shell.tunnel]`; "
                       "the tunnel lives for the link (a link-break closes it). Poll-drained at the surface"))
        .subcommand(Command("send")
                        .arg(shell_ref("Canonical id or alias"))
                        .arg(positional("text").help("The text payload"))
                        .arg(option("file").path().help("A file to transfer to the shell"))
                        .arg(owner())
                        .about("Send a text and/or file payload down the durable 2-way text+file channel "
                               "(agent→shell; the "
                               "shell answers via ordinary `vyn send`). File transfers are "
                               "progress-queryable by xfer id"))
        .subcommand(
            Command("relink")
                .arg(shell_ref("Canonical id or alias"))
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
                    "stops it first, then relinks"));
}

bool shell_has_subcommand(std::string_view name) {
    for (std::string_view known :
         {"spawn", "list", "teardown", "rename", "cmd", "drive", "tunnel", "send", "relink"})
        if (name == known) return true;
    return false;
}

std::expected<ShellAction, ParseError> shell_action_from_matches(Matches& matches) {
    using namespace shell_action;
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "spawn")
        return r.done<ShellAction>(
            Spawn{r.text("adapter"), r.optional_text("alias"), r.optional_text("owner")});
    if (name == "list") return r.done<ShellAction>(List{r.optional_text("owner")});
    if (name == "teardown")
        return r.done<ShellAction>(Teardown{r.text("shell_ref"), r.optional_text("owner")});
    if (name == "rename")
        return r.done<ShellAction>(Rename{r.text("shell_ref"), r.text("alias"), r.optional_text("owner")});
    if (name == "cmd")
        return r.done<ShellAction>(Cmd{r.text("shell_ref"), r.texts("op"), r.optional_text("owner")});
    if (name == "drive")
        return r.done<ShellAction>(
            Drive{r.text("shell_ref"), r.text("drive_type"), r.text("payload"), r.optional_text("owner")});
    if (name == "tunnel")
        return r.done<ShellAction>(
            Tunnel{r.text("shell_ref"), r.text("direction"), r.optional_text("owner")});
    if (name == "send")
        return r.done<ShellAction>(Send{r.text("shell_ref"), r.optional_text("text"), r.optional_path("file"),
                                        r.optional_text("owner")});
    if (name == "relink")
        return r.done<ShellAction>(Relink{r.text("shell_ref"), r.optional_text("owner"), r.flag("force")});
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
