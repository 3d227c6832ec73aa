// `vyn notif dismiss <ID>`: marks one notification of this node's store dismissed.
#include "vyn/cli/groups/notif.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::cli {

namespace {

int dismiss_on(store::NotifResult<store::Database> db, std::string_view notif_id) {
    if (!db) {
        (void)proto::emit_line(fmt::format("NOTIF_STORE_FAIL: {}", db.error().text()));
        return 1;
    }
    auto changed = store::notif_dismiss(*db, notif_id);
    if (!changed) {
        (void)proto::emit_line(fmt::format("DISMISS_FAIL:{}: {}", notif_id, changed.error().text()));
        return 1;
    }
    if (!*changed) {
        (void)proto::emit_line(fmt::format("UNKNOWN_OR_DISMISSED:{}", notif_id));
        return 1;
    }
    print_stdout(fmt::format("DISMISSED:{}\n", notif_id));
    return 0;
}

}  // namespace

void notif_action::define_dismiss(Command& cmd) {
    cmd.arg(positional(&Dismiss::notif_id).required().help("The notif id (as shown by `vyn notif list`)"))
        .about("Dismiss (ack) a notification by id — latches, replicates subnet-wide");
}

int notif_action::handle_dismiss(const Dismiss& dismiss, const Invocation&) {
    return dismiss_on(store::notifs_open_default(), dismiss.notif_id);
}

int notif_action::notif_dismiss_in(const std::filesystem::path& home, std::string_view notif_id) {
    return dismiss_on(store::notifs_open(store::notifs_db_path_in(home)), notif_id);
}

}  // namespace vyn::cli
