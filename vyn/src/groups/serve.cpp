// The serve group's definitions, and the command that mounts it.
#include "vyn/cli/groups/serve.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"

namespace vyn::cli {

namespace serve_action {

namespace {

constexpr std::string_view serve_lan_short =
    "Start or stop the LAN bootstrap listener — the opt-in, all-interfaces server that hands the vyn binary "
    "to "
    "a machine that is not yet a node. It is NOT the docs server: it serves only `/bin/<triple>/vyn[.exe]`, "
    "that file's `.release.json` sidecar, and `/install`, and the docs port stays loopback the whole time";

}  // namespace

void define_add(Command& cmd) {
    cmd.arg(positional(&Add::path).required().value_name("PATH").path())
        .arg(option(&Add::as_name)
                 .long_form("as")
                 .value_name("NAME")
                 .help("Choose a served name; collisions receive a stable numbered suffix"))
        .about(
            "Serve a file or directory at its current path. Edits are visible; removing the source makes its "
            "URL "
            "answer not found");
}

void define_rm(Command& cmd) {
    cmd.arg(positional(&Rm::name_or_id).required())
        .about("Stop serving an entry by name or id. Does not delete the source");
}

void define_list(Command& cmd) {
    cmd.about("List exposed paths and their URLs. Supports --json");
}

void define_lan(Command& cmd) {
    cmd.arg(flag(&Lan::bootstrap).conflicts_with(&Lan::stop).help("Start the listener"))
        .arg(flag(&Lan::stop).help("Stop the listener"))
        .arg(option(&Lan::port)
                 .value_parser(unsigned_value(65'535))
                 .help("Bind an explicit port instead of config/env/5470"))
        .about(std::string(serve_lan_short))
        .long_about(
            std::string(serve_lan_short) +
            ".\n\nOFF BY DEFAULT and off again on every daemon restart. While it is up, ANYONE who can "
            "reach the socket may pull the binary — the only gate is this command. It serves the "
            "artifacts of the APPLIED SIGNED SET or it refuses to start by name.");
}

void define_lan_firewall(Command& cmd) {
    cmd.arg(option(&LanFirewall::broker).required())
        .about("Privileged, fresh-state admission helper. Never starts a listener")
        .hidden();
}

}  // namespace serve_action

namespace command {

void define_serve(Command& cmd) {
    serve_action::table.define(cmd).subcommand_required();
    cmd.about("Register local files and directories for node-prefixed HTTP serving");
}

}  // namespace command

}  // namespace vyn::cli
