// The grant group's definitions, in their listed order, and the conversion
// into GrantAction. Values are kept as typed: the reserved capability ids are
// refused by the handler, not here.
#include "vyn/cli/groups/grant.hpp"

#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

namespace {

Command grant_row_command(std::string name, bool with_help) {
    auto help = [&](const char* text) { return with_help ? std::string(text) : std::string(); };
    return Command(std::move(name))
        .arg(positional("capability")
                 .required()
                 .help(help("The gated capability id (e.g. spawn-shell, owner-shutdown)")))
        .arg(positional("agent").required().help(help("The subject agent (endpoint id)")))
        .arg(option("qualifier")
                 .help(help("Narrower target within the node (e.g. the shell-adapter name for spawn-shell). "
                            "Omitted = the "
                            "node-wide row; the two never match each other")));
}

}  // namespace

Command& grant_subcommands(Command& cmd) {
    return cmd
        .subcommand(
            grant_row_command("add", true)
                .about("Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved "
                       "deferred capability ids (remote-exec, instantiate-anywhere) — their gate refuses "
                       "unconditionally, so a row would only be a footgun-in-waiting"))
        .subcommand(
            grant_row_command("revoke", false)
                .about("Remove the exact grant row. Never widens or narrows neighbours: only the named "
                       "(capability, agent, qualifier) tuple goes"))
        .subcommand(Command("list").arg(positional("agent")).about("List grant rows (all, or one agent's)"));
}

bool grant_has_subcommand(std::string_view name) {
    return name == "add" || name == "revoke" || name == "list";
}

std::expected<GrantAction, ParseError> grant_action_from_matches(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "add")
        return r.done<GrantAction>(
            grant_action::Add{r.text("capability"), r.text("agent"), r.optional_text("qualifier")});
    if (name == "revoke")
        return r.done<GrantAction>(
            grant_action::Revoke{r.text("capability"), r.text("agent"), r.optional_text("qualifier")});
    if (name == "list") return r.done<GrantAction>(grant_action::List{r.optional_text("agent")});
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
