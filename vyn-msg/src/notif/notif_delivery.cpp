/*
 * Hands a stored notification row to one local endpoint and to the shells attached to it. Delivery
 * checks admission first, renders the row as an event and sends it locally, then translates the
 * send result into a NotifDelivery. Neither path touches the notification store: callers mark the
 * row as seen and surfaced themselves, based on the kind returned.
 */
#include "vyn/msg/notif/notif_delivery.hpp"

#include <algorithm>

#include "vyn/msg/local_send.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::msg {

NotifDelivery notif_deliver(std::string_view endpoint_id, const store::NotifRow& row,
                            const std::filesystem::path& endpoint_root) {
    namespace access = policy::access;
    // Admission comes before the send, so a refused row is neither sent nor spooled.
    if (access::access_admit_message(endpoint_id, "MSG", std::nullopt) == access::InboundAdmission::Refused)
        return NotifDelivery{NotifDelivery::Kind::Refused, {}};
    auto sent = msg_send_local(endpoint_id, row.from_id, notif_event_render(row), endpoint_root,
                               store::window_active_only, false);
    using SendKind = LocalSendOutcome::Kind;
    switch (sent.kind) {
        case SendKind::Live: return NotifDelivery{NotifDelivery::Kind::Live, {}};
        case SendKind::Spooled: return NotifDelivery{NotifDelivery::Kind::Spooled, {}};
        case SendKind::NoPerch: return NotifDelivery{NotifDelivery::Kind::NoPerch, {}};
        case SendKind::Empty: return NotifDelivery{NotifDelivery::Kind::Empty, {}};
        case SendKind::SpoolFailed: break;
    }
    // Only a failed spool write gets here, because it is the one result that carries an error text
    // along.
    return NotifDelivery{NotifDelivery::Kind::SpoolFailed, std::move(sent.spool_error)};
}

std::string notif_event_render(const store::NotifRow& row) {
    return proto::render_event(
        "notify", {{"from", row.from_id}, {"notif_id", row.notif_id}, {"subnet", row.subnet}}, row.body);
}

std::vector<std::string> notif_shell_adapters(const std::filesystem::path& endpoint_root,
                                              std::string_view endpoint_id) {
    std::vector<std::string> names;
    for (const auto& shell : store::shell_list(endpoint_root, endpoint_id)) {
        // A shell records "<adapter>[:<profile>]"; the registry knows the adapter.
        const std::string_view option = shell.info.adapter_name;
        // Cuts at the first colon: "abc:dev" gives "abc". Without a colon find returns npos and
        // substr keeps the whole name.
        names.emplace_back(option.substr(0, option.find(':')));
    }
    // std::unique drops only neighbouring duplicates, so the names must be sorted first. Two
    // shells with the same adapter and different profiles then yield one entry.
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::size_t notif_render_shells(const std::filesystem::path& endpoint_root, std::string_view endpoint_id,
                                const store::NotifRow& row, const NotifHooks& hooks) {
    auto adapters = notif_shell_adapters(endpoint_root, endpoint_id);
    // No shells, or no hook to draw with, counts as nothing rendered and is not an error.
    if (adapters.empty() || !hooks.render_adapters) return 0;
    return hooks.render_adapters(adapters, row);
}

}  // namespace vyn::msg
