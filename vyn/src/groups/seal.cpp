// The seal group's definitions and the conversion into SealAction. Neither
// subcommand takes a positional: the text to seal arrives on stdin.
#include "vyn/cli/groups/seal.hpp"

#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

Command& seal_subcommands(Command& cmd) {
    return cmd
        .subcommand(
            Command("mint")
                .arg(option("minter").help("The minter endpoint (auto-detected from the session if omitted)"))
                .arg(option("subnet").help("The binding subnet (defaults to the minter's anchor subnet)"))
                // Passed by the short form's background dispatch, which has no
                // caller left to read the exit code; never shown in help.
                .arg(
                    flag("from_shortform")
                        .hidden()
                        .help(
                            "Record this mint's outcome into DISPATCH_RESULTS — set by the `;;` shortform's "
                            "async dispatch, which has no caller left to read an exit code (releases#22 W4)"))
                .about(
                    "Mint a decision seal: the text to seal arrives on stdin, the TOTP ceremony runs at the "
                    "minter's attached controller, and the minted token prints to stdout. Exit 0 only when "
                    "the "
                    "ceremony admitted"))
        .subcommand(
            Command("enroll-authenticator")
                .arg(option("endpoint")
                         .help("The endpoint whose live session hosts the ceremony overlay "
                               "(auto-detected from the session if omitted)"))
                .arg(option("subnet").help("The binding subnet (defaults to the endpoint's anchor subnet)"))
                .about(
                    "Enroll this node's platform authenticator (Windows Hello) into a subnet's security "
                    "material, gated by the TOTP ceremony: the enrolled pubkey is what lets any member node "
                    "verify FIDO2-ceremony seals from this node. Per node x subnet; records are immutable in "
                    "v1, "
                    "so an already-enrolled pair refuses by name. Exit 0 only when enrolled"));
}

bool seal_has_subcommand(std::string_view name) {
    return name == "mint" || name == "enroll-authenticator";
}

std::expected<SealAction, ParseError> seal_action_from_matches(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "mint")
        return r.done<SealAction>(seal_action::Mint{r.optional_text("minter"), r.optional_text("subnet"),
                                                    r.flag("from_shortform")});
    if (name == "enroll-authenticator")
        return r.done<SealAction>(
            seal_action::EnrollAuthenticator{r.optional_text("endpoint"), r.optional_text("subnet")});
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
