// `vyn knock`: the bare form resolved into a subcommand, the directionality a
// send or a redemption must state, and the routing to each subcommand's
// handler. Every refusal here comes before any store is read, so it reads
// and writes nothing.
#include <fmt/format.h>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/knock.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

// Looks the name up in the same table that defines and runs the subcommands, so refusal texts use
// the word the user typed.
std::string_view knock_subcommand_word(const KnockAction& action) {
    return knock_action::table.name_of(action);
}

// Gives one action whichever form was typed, so later code need not know about the bare form. `vyn
// knock bob --send-only` becomes Send with target bob, no surfaces, no local endpoint, send_only
// true and send_receive false. The error text is ready to print as it stands.
std::expected<KnockAction, std::string> knock_args_resolve(const command::Knock& knock) {
    // The optionals count as soon as they are present, even with an empty string inside; the two
    // flags count only when true.
    const bool bare_args =
        knock.target || knock.surfaces || knock.for_endpoint || knock.send_only || knock.send_receive;
    if (knock.action) {
        // A subcommand passes through untouched only when no bare argument came with it. Mixing
        // the two is refused rather than dropping the extra arguments silently.
        if (!bare_args) return *knock.action;
        return std::unexpected(fmt::format(
            "KNOCK_BARE_ARGS_WITH_SUBCOMMAND: a target and `--surfaces`/`--for`/`--send-only`/"
            "`--send-receive` belong to the bare `vyn knock <target>` form. `vyn knock {}` takes its own "
            "arguments after the subcommand name; nothing was done",
            knock_subcommand_word(*knock.action)));
    }
    // This also catches options given without a target, such as `vyn knock --send-only`.
    if (!knock.target)
        return std::unexpected(std::string(
            "KNOCK_NO_TARGET: name the endpoint to knock (`vyn knock <target>`), or pick a subcommand "
            "\u2014 `send`, `list`, `approve`, `deny`, `new-code`, `redeem`"));
    // Both direction flags are carried over unchecked, so a contradictory or missing choice is
    // still visible to whoever validates the Send.
    return knock_action::Send{*knock.target, knock.surfaces, knock.for_endpoint, knock.send_only,
                              knock.send_receive};
}

// The value is true for --send-receive and false for --send-only. That false is a valid answer and
// not a failure, so a caller must test for the error before reading the bool. The verb only fills
// in the command name in the refusal texts.
std::expected<bool, std::string> knock_directionality(std::string_view verb, bool send_only,
                                                      bool send_receive) {
    if (send_only && send_receive)
        return std::unexpected(fmt::format(
            "KNOCK_DIRECTIONALITY_BOTH: `vyn knock {}` takes --send-only or --send-receive, never both "
            "\u2014 they are opposite answers to the same question. Nothing was done",
            verb));
    if (!send_only && !send_receive)
        return std::unexpected(fmt::format(
            "KNOCK_DIRECTIONALITY_UNSTATED: `vyn knock {}` needs exactly one of --send-receive (open your "
            "own side to them too) or --send-only (deliberately do not). Reach is not something to open "
            "by default. Nothing was done",
            verb));
    // Exactly one flag is set by now, so send_receive alone carries the answer.
    return send_receive;
}

int knock_command(const KnockAction& action, const Invocation& invocation) {
    return knock_action::table.run(action, invocation);
}

void command::define_knock(Command& cmd) {
    // Registers the subcommands on the same command that then takes the bare form's target and
    // options, which is why knock_args_resolve has to sort out mixtures of the two.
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

// A refusal from the resolver is printed and returns 1 before any subcommand handler runs;
// otherwise the handler's own status is passed back.
int command::handle_knock(const Knock& knock, const Invocation& invocation) {
    auto resolved = knock_args_resolve(knock);
    if (!resolved) {
        (void)proto::emit_line(resolved.error());
        return 1;
    }
    return knock_command(*resolved, invocation);
}

}  // namespace vyn::cli
