// The seal group's definitions, and the command that mounts it.
// Neither subcommand takes a positional: the text to seal arrives on stdin.
#include "vyn/cli/groups/seal.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/sealverb/seal_verbs.hpp"

namespace vyn::cli {

namespace seal_action {

void define_mint(Command& cmd) {
    cmd.arg(option(&Mint::minter).help("The minter endpoint (auto-detected from the session if omitted)"))
        .arg(option(&Mint::subnet).help("The binding subnet (defaults to the minter's anchor subnet)"))
        // Passed by the short form's background dispatch, which has no
        // caller left to read the exit code; never shown in help.
        .arg(flag(&Mint::from_shortform)
                 .hidden()
                 .help("Record this mint's outcome into DISPATCH_RESULTS — set by the `;;` shortform's "
                       "async dispatch, which has no caller left to read an exit code (releases#22 W4)"))
        .about(
            "Mint a decision seal: the text to seal arrives on stdin, the TOTP ceremony runs at the "
            "minter's attached controller, and the minted token prints to stdout. Exit 0 only when "
            "the "
            "ceremony admitted");
}

void define_enroll_authenticator(Command& cmd) {
    cmd.arg(option(&EnrollAuthenticator::endpoint)
                .help("The endpoint whose live session hosts the ceremony overlay "
                      "(auto-detected from the session if omitted)"))
        .arg(option(&EnrollAuthenticator::subnet)
                 .help("The binding subnet (defaults to the endpoint's anchor subnet)"))
        .about(
            "Enroll this node's platform authenticator (Windows Hello) into a subnet's security "
            "material, gated by the TOTP ceremony: the enrolled pubkey is what lets any member node "
            "verify FIDO2-ceremony seals from this node. Per node x subnet; records are immutable in "
            "v1, "
            "so an already-enrolled pair refuses by name. Exit 0 only when enrolled");
}

int run_mint(const Mint& mint, const Invocation&) {
    return sealverb::seal_mint_command(mint.minter, mint.subnet, mint.from_shortform);
}
int run_enroll_authenticator(const EnrollAuthenticator& enroll, const Invocation&) {
    return sealverb::seal_enroll_authenticator_command(enroll.endpoint, enroll.subnet);
}

}  // namespace seal_action

namespace command {

void define_seal(Command& cmd) {
    seal_action::table.define(cmd).subcommand_required();
    cmd.about("Wax seals: mint a citable proof of user authority over content")
        .long_about(paragraphs("Wax seals: mint a citable proof of user authority over content",
                               {"The mint runs the TOTP human-presence ceremony at the minter's attached "
                                "controller; the read verbs (describe/verify) live under `vyn api seal`."}))
        .for_agents();
}

}  // namespace command

std::expected<SealAction, ParseError> seal_record_from_matches(Matches& matches) {
    return seal_action::table.read(matches);
}

}  // namespace vyn::cli
