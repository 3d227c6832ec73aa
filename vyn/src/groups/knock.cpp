// The knock group's definitions and readers, and the command that mounts it.
// The direction rule of --send-only/--send-receive is applied by the handler:
// at parse time the two flags are independent.
#include "vyn/cli/groups/knock.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace knock_action {

void define_send(Command& cmd) {
    cmd.arg(positional(&Send::target).required().help("The endpoint to ask"))
        .arg(option(&Send::surfaces)
                 .value_name("S1,S2|ALL")
                 .help("Surfaces to request: a comma list, or ALL. Case is ignored; an unrecognised "
                       "name is "
                       "refused and the known ones are listed. A knock asks for MSG by default — "
                       "only use "
                       "--surfaces if you need more than MSG"))
        .arg(option(&Send::for_endpoint)
                 .long_form("for")
                 .value_name("ENDPOINT")
                 .help("Knock on behalf of a local endpoint (verified to exist here)"))
        .arg(flag(&Send::send_only)
                 .help("Ask to reach them, and deliberately not the reverse. Required unless "
                       "you choose --send-receive: a knock must say which way reach runs for "
                       "YOUR side"))
        .arg(flag(&Send::send_receive)
                 .help("Also open YOUR OWN side to them, so reach runs both ways the moment they "
                       "answer. "
                       "Written by your own daemon, only for the endpoint you knocked, and only once"))
        .about("Ask `target` to let you reach it");
}

void define_list(Command& cmd) {
    cmd.arg(option(&List::for_endpoint)
                .value_name("ENDPOINT")
                .help("Show another local endpoint's inbox (yours by default)"))
        // Declared here too: the command's own `--json` wins over the root's.
        .arg(flag(&List::json))
        .about("Show the knocks waiting for you");
}

void define_approve(Command& cmd) {
    cmd.arg(positional(&Approve::id).required().help("The knock id, as shown by `vyn knock list`"))
        .arg(option(&Approve::surfaces)
                 .value_name("S1,S2")
                 .help("Grant exactly these surfaces (comma list). Omit with --approve-requested to "
                       "grant "
                       "what was asked for. Case is ignored; an unrecognised name is refused and the "
                       "known "
                       "ones are listed"))
        .arg(flag(&Approve::approve_requested)
                 .conflicts_with(&Approve::surfaces)
                 .help("Grant precisely what the knock requested"))
        .arg(flag(&Approve::admit_node)
                 .help("Confirm a grant that admits the knocker's whole machine — needed when "
                       "a requested surface carries no proven sender"))
        .arg(option(&Approve::monic)
                 .value_name("MESSAGE")
                 .help("Record a standing note about the knocker in your own mind, imparted when the "
                       "approval lands. A note you already hold about them wins — it is kept and named "
                       "rather than replaced"))
        .about("Approve a waiting knock");
}

void define_deny(Command& cmd) {
    cmd.arg(positional(&Deny::id).required().help("The knock id, as shown by `vyn knock list`"))
        .about("Refuse a waiting knock");
}

void define_new_code(Command& cmd) {
    cmd.arg(option(&NewCode::surfaces)
                .value_name("S1,S2|ALL")
                .help("Surfaces the code grants: a comma list, or ALL. Case is ignored; an "
                      "unrecognised "
                      "name is refused and the known ones are listed"))
        .arg(flag(&NewCode::for_node).help("Mint a NODE-target code (engine room only)"))
        .arg(flag(&NewCode::admit_node)
                 .help("Acknowledge that redeeming this code admits the redeemer's whole MACHINE. "
                       "Required "
                       "when the code grants a surface that carries no proven sender, because such a "
                       "surface "
                       "can only bind a node subject"))
        .arg(option(&NewCode::subnet)
                 .value_name("NAME[,NAME…]")
                 .split_on(',')
                 .help("Which of your subnets to seal the code to — a comma list, or repeat the "
                       "flag. OMIT "
                       "IT to seal for every subnet you belong to, which is the default. A redeemer "
                       "must "
                       "share one of the sealed subnets to read the code's route at all, so naming "
                       "fewer "
                       "narrows who can redeem"))
        .arg(option(&NewCode::monic)
                 .value_name("MESSAGE")
                 .help("Record a standing note about whoever redeems this code, imparted into your own mind "
                       "when they do"))
        .about("Mint an invite code that grants the named surfaces when redeemed");
}

void define_redeem(Command& cmd) {
    cmd
        // The code is a bearer secret: never repeated in a parse error.
        .arg(positional(&Redeem::code).required().secret().help("The code"))
        .arg(flag(&Redeem::send_only)
                 .help("Take the reach the code grants, and deliberately not the reverse. "
                       "Required unless you choose "
                       "--send-receive"))
        .arg(flag(&Redeem::send_receive)
                 .help("Also open YOUR OWN side to the code's target, armed against this "
                       "code before it is "
                       "presented and written only if the redemption is proven. A refusal "
                       "disarms it; no "
                       "answer leaves it armed"))
        .about("Present an invite code you were given");
}

}  // namespace knock_action

namespace command {

void define_knock(Command& cmd) {
    knock_action::table.define(cmd);
    // A subcommand name in the first positional place always wins over the
    // bare target: the parser matches subcommand names before positionals.
    cmd.arg(positional(&Knock::target).help("The endpoint to ask — the bare form of `knock send`"))
        .arg(option(&Knock::surfaces)
                 .value_name("S1,S2|ALL")
                 .help("Surfaces to request: a comma list, or ALL. Case is ignored; an unrecognised name is "
                       "refused "
                       "and the known ones are listed. A knock asks for MSG by default — only use --surfaces "
                       "if you "
                       "need more than MSG"))
        .arg(option(&Knock::for_endpoint)
                 .long_form("for")
                 .value_name("ENDPOINT")
                 .help("Knock on behalf of a local endpoint (verified to exist here)"))
        .arg(flag(&Knock::send_only)
                 .help("Ask to reach them, and deliberately not the reverse. Required unless you choose "
                       "--send-receive: a knock must say which way reach runs for YOUR side"))
        .arg(flag(&Knock::send_receive)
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

}  // namespace command

std::expected<KnockAction, ParseError> knock_record_from_matches(Matches& matches) {
    return knock_action::table.read(matches);
}

}  // namespace vyn::cli
