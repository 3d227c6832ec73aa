#include "vyn/cli/handlers/rc/rc.hpp"

#include <fmt/format.h>

#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/rc/rc_entry.hpp"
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
    auto asked = rc_prompt_bringup_code(id);
    if (!asked) return rc_entry_report(id, std::unexpected(std::move(asked.error())));
    if (!*asked) {
        proto::emit_line(fmt::format("RC_CANCELLED:{}: no code entered; nothing attached", id));
        return 0;
    }
    return rc_entry_report(id, rc_command(id, intent, *asked));
}

namespace command {

int handle_rc(const Rc& record, const Invocation&) {
    return rc_cli_entry(record.id, rc_mode_from_flags(record.view, record.take), record.code);
}

}  // namespace command

}  // namespace vyn::cli
