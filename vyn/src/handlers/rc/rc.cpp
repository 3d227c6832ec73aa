#include "vyn/cli/handlers/rc/rc.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/rc/rc_entry.hpp"
#include "vyn/cli/rc/rc_target.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

namespace {

int rc_entry_report(std::string_view id, const std::expected<void, std::string>& ran) {
    if (ran) return 0;
    proto::emit_line(fmt::format("RC_FAIL:{}: {}", daemon::lifecycle::listing_safe_text(id), ran.error()));
    return 1;
}

}  // namespace

int rc_cli_entry(std::string_view id, wire::AttachIntent intent, const std::optional<std::string>& code) {
    if (code || !policy::engineroom::is_engine_room_id(id)) return rc_entry_report(id, rc_command(id, intent, code));
    // Refused before a code is asked for that could not be used.
    if (auto refused = rc::rc_self_attach_refusal(id))
        return rc_entry_report(id, std::unexpected(std::move(*refused)));
    auto asked = rc_prompt_bringup_code(id);
    if (!asked) return rc_entry_report(id, std::unexpected(std::move(asked.error())));
    if (!*asked) {
        proto::emit_line(fmt::format("RC_CANCELLED:{}: no code entered; nothing attached", id));
        return 0;
    }
    return rc_entry_report(id, rc_command(id, intent, *asked));
}

namespace command {

void define_rc(Command& cmd) {
    const std::string code_help =
        "The current six-digit code for the endpoint's subnet, when the endpoint asks for one before handing "
        "over "
        "its controls";
    cmd.arg(positional(&Rc::id).required().help("The endpoint id whose broker-held session to attach"))
        .arg(flag(&Rc::view).conflicts_with(&Rc::take).help("Read-only: render output, forward no input"))
        .arg(flag(&Rc::take).help(
            "Take control: kick the current controller (a loud notice to them) and drive. Use on "
            "an endpoint another node controls"))
        .arg(option(&Rc::code).secret().help(code_help).long_help(paragraphs(
            code_help,
            {"The engine room is the one that does. Either the subnet's member code or its admin code is "
             "accepted. Wrong codes are rate-limited and, repeated, raise a notification. Omit it to be "
             "prompted interactively (Esc cancels) — preferred where possible, since a code passed on the "
             "command line is readable by other processes on this machine while it is still valid."})))
        .about("Attach a local terminal to a broker-held endpoint PTY")
        .long_about(paragraphs(
            "Attach a local terminal to a broker-held endpoint PTY",
            {"Connects to an vyn-hosted session and drives it as a terminal. Local is the degenerate "
             "single-node "
             "case of the cross-node attach (one pump, loopback peer). Detach with the **ctrl-b** prefix "
             "then `d` "
             "(`ctrl-b ctrl-b` sends a literal ctrl-b); detaching leaves the session running on the broker. "
             "`--view` watches read-only."}));
}

int handle_rc(const Rc& record, const Invocation&) {
    return rc_cli_entry(record.id, rc_mode_from_flags(record.view, record.take), record.code);
}

}  // namespace command

}  // namespace vyn::cli
