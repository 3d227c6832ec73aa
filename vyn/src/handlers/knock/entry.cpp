// `vyn knock`: the bare form resolved into a subcommand, the directionality a
// send or a redemption must state, and the routing to each subcommand's
// handler. Every refusal here comes before any store is read, so it reads
// and writes nothing.
#include <fmt/format.h>

#include "vyn/cli/groups/knock.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

std::string_view knock_subcommand_word(const KnockAction& action) {
    return knock_action::table.name_of(action);
}

std::expected<KnockAction, std::string> knock_args_resolve(const command::Knock& knock) {
    const bool bare_args =
        knock.target || knock.surfaces || knock.for_endpoint || knock.send_only || knock.send_receive;
    if (knock.action) {
        if (!bare_args) return *knock.action;
        return std::unexpected(fmt::format(
            "KNOCK_BARE_ARGS_WITH_SUBCOMMAND: a target and `--surfaces`/`--for`/`--send-only`/"
            "`--send-receive` belong to the bare `vyn knock <target>` form. `vyn knock {}` takes its own "
            "arguments after the subcommand name; nothing was done",
            knock_subcommand_word(*knock.action)));
    }
    if (!knock.target)
        return std::unexpected(std::string(
            "KNOCK_NO_TARGET: name the endpoint to knock (`vyn knock <target>`), or pick a subcommand "
            "\u2014 `send`, `list`, `approve`, `deny`, `new-code`, `redeem`"));
    return knock_action::Send{*knock.target, knock.surfaces, knock.for_endpoint, knock.send_only,
                              knock.send_receive};
}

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
    return send_receive;
}

int knock_command(const KnockAction& action, const Invocation& invocation) {
    return knock_action::table.run(action, invocation);
}

int command::handle_knock(const Knock& knock, const Invocation& invocation) {
    auto resolved = knock_args_resolve(knock);
    if (!resolved) {
        (void)proto::emit_line(resolved.error());
        return 1;
    }
    return knock_command(*resolved, invocation);
}

}  // namespace vyn::cli
