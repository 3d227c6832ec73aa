// The grant group's definitions and readers, and the command that mounts
// it. Values are kept as typed: the reserved capability ids are
// refused by the handler, not here.
#include "vyn/cli/groups/grant.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace {

// add and revoke take the same row; only add explains it.
template <class Rec>
Command& grant_row_args(Command& cmd, bool with_help) {
    auto help = [&](const char* text) { return with_help ? std::string(text) : std::string(); };
    return cmd
        .arg(positional(&Rec::capability)
                 .required()
                 .help(help("The gated capability id (e.g. spawn-shell, owner-shutdown)")))
        .arg(positional(&Rec::agent).required().help(help("The subject agent (endpoint id)")))
        .arg(option(&Rec::qualifier)
                 .help(help("Narrower target within the node (e.g. the shell-adapter name for spawn-shell). "
                            "Omitted = the "
                            "node-wide row; the two never match each other")));
}

}  // namespace

namespace grant_action {

void define_add(Command& cmd) {
    grant_row_args<Add>(cmd, true).about(
        "Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved "
        "deferred capability ids (remote-exec, instantiate-anywhere) — their gate refuses "
        "unconditionally, so a row would only be a footgun-in-waiting");
}

void define_revoke(Command& cmd) {
    grant_row_args<Revoke>(cmd, false)
        .about(
            "Remove the exact grant row. Never widens or narrows neighbours: only the named "
            "(capability, agent, qualifier) tuple goes");
}

void define_list(Command& cmd) {
    cmd.arg(positional(&List::agent)).about("List grant rows (all, or one agent's)");
}

}  // namespace grant_action

namespace command {

void define_grant(Command& cmd) {
    grant_action::table.define(cmd).subcommand_required();
    cmd.about("Consent grant store: gated capabilities held on this node")
        .long_about(
            paragraphs("Consent grant store: gated capabilities held on this node",
                       {"Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
                        "interactively; `add` is the durable allow-always answer."}));
}

}  // namespace command

std::expected<GrantAction, ParseError> grant_record_from_matches(Matches& matches) {
    return grant_action::table.read(matches);
}

}  // namespace vyn::cli
