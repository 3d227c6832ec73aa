// `vyn notif list`: the rows of each subnet, oldest first, subnet after subnet.
#include "vyn/cli/handlers/notif/list.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/notif.hpp"
#include "vyn/cli/groups/notif_view.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli {

namespace {

int notif_list_on(store::NotifResult<store::Database> db, const store::SubnetStore& subnets,
                  const std::optional<std::string>& only, bool json) {
    if (!db) {
        (void)proto::emit_line(fmt::format("NOTIF_STORE_FAIL: {}", db.error().text()));
        return 1;
    }
    // A named subnet is shown whether or not this node belongs to it.
    std::vector<std::string> names;
    if (only) {
        names.push_back(*only);
    } else {
        for (const store::SubnetRecord& s : subnets.subnets)
            names.push_back(s.name);
    }

    NotifListJson view;
    std::string text;
    std::size_t count = 0;
    for (const std::string& name : names) {
        // A subnet whose rows cannot be read shows nothing; the others still do.
        auto rows = store::notifs_select_all(*db, name);
        if (!rows) continue;
        for (const store::NotifRow& row : *rows) {
            if (json) {
                view.notifs.push_back(notif_json(row));
            } else {
                text += notif_list_line(row);
                text += '\n';
            }
            ++count;
        }
    }
    if (json) return print_json_view(view);
    print_stdout(text);
    (void)proto::emit_line(fmt::format("NOTIFS:{}", count));
    return 0;
}

}  // namespace

std::string notif_list_line(const store::NotifRow& row) {
    const auto safe = [](std::string_view s) { return daemon::lifecycle::listing_safe_text(s); };
    return fmt::format("{}\t{}\t{}\t{}\t{}", safe(row.notif_id), safe(row.subnet),
                       notif_state_word(row.dismissed, row.seen.size()), safe(row.from_id),
                       safe(notif_head(row.body)));
}

int notif_list_command(const std::optional<std::string>& subnet, bool json) {
    return notif_list_on(store::notifs_open_default(), store::subnet_store_load(), subnet, json);
}

int notif_list_in(const std::filesystem::path& home, const std::optional<std::string>& subnet, bool json) {
    return notif_list_on(store::notifs_open(store::notifs_db_path_in(home)),
                         store::subnet_store_read(store::subnet_path_in(home)), subnet, json);
}

void notif_action::define_list(Command& cmd) {
    cmd.arg(option(&List::subnet).help("Limit to one subnet"))
        .about("List notifications (all member subnets, or one)");
}

int notif_action::handle_list(const List& list, const Invocation& invocation) {
    return notif_list_command(list.subnet, invocation.json);
}

}  // namespace vyn::cli
