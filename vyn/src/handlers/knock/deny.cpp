// `vyn knock deny`: one pending knock moves to denied, in one locked update
// of the knock store. Nothing is sent to the knocker and no rule is written.
#include <fmt/format.h>

#include <iostream>

#include "vyn/cli/groups/knock.hpp"
#include "vyn/cli/handlers/knock/verbs.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli::knockcmd {

// Two captured variables tell three outcomes apart: the update itself failing, the callback
// refusing, and the denial going through. Only the last returns 0. The time is read once, before
// the update, so expiry is judged against the moment the command started.
int knock_deny_command(std::string_view id) {
    const KnockAnswerer answerer = knock_answerer_of_process();
    const std::uint64_t now = now_ms();
    bool loaded = false;
    std::optional<std::string> refusal;
    auto updated = policy::knock::knock_store_update([&](policy::knock::KnockStore& store) {
        loaded = true;
        policy::knock::Knock* knock = policy::knock::knock_find_answerable(store, id, now);
        if (!knock) {
            refusal = fmt::format("KNOCK_NOT_ANSWERABLE: {} is not a pending, unexpired knock", knock_shown(id));
            return false;
        }
        // The assignment is the test: a refusal text is kept for printing after the update and
        // ends the callback before the state changes, while nullopt falls through to the denial.
        if ((refusal = knock_answer_refusal(*knock, answerer))) return false;
        knock->state = policy::knock::KnockState::Denied;
        return true;
    });
    if (!updated) {
        // Still false means the callback never ran, so no knock was looked at or changed; true
        // means the failure came after the callback was entered.
        if (!loaded) {
            (void)proto::emit_line(fmt::format("KNOCK_DEGRADED: {}", updated.error()));
            (void)proto::emit_line("KNOCK_UNCHANGED: nothing was written");
        } else {
            (void)proto::emit_line(fmt::format("KNOCK_FAIL: {}", updated.error()));
        }
        return 1;
    }
    if (refusal) {
        (void)proto::emit_line(*refusal);
        return 1;
    }
    (void)proto::emit_line(std::cout,
                           fmt::format("denied {} \u2014 nothing was granted, and they are not told.", knock_shown(id)));
    return 0;
}

}  // namespace vyn::cli::knockcmd

namespace vyn::cli {

void knock_action::define_deny(Command& cmd) {
    cmd.arg(positional(&Deny::id).required().help("The knock id, as shown by `vyn knock list`"))
        .about("Refuse a waiting knock");
}

int knock_action::handle_deny(const Deny& deny, const Invocation&) {
    return knockcmd::knock_deny_command(deny.id);
}

}  // namespace vyn::cli
