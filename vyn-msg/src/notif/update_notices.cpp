/*
 * Builds the texts of the update and rollback notices and posts them through notif_post. Both use
 * node scope, so they go only to endpoints on this node, and neither sets an expiry.
 */
#include "vyn/msg/notif/update_notices.hpp"

#include <fmt/format.h>

namespace vyn::msg {

std::string update_staged_body(std::string_view version, const std::optional<std::string>& docs_url) {
    // The documentation address ends in its own "/"; it is used as given.
    const std::string page =
        docs_url ? *docs_url + "changelog.html" : std::string(update_release_notes_page);
    return fmt::format(
        "An vyn-core update {} is available.\nThe changelog can be viewed at: {}\nRun vyn update apply to install.",
        version, page);
}

std::string rollback_body(std::string_view candidate, std::string_view prior) {
    return fmt::format(
        "update v{} failed to come up \u2014 rolled back to v{}, quarantined\n"
        "the daemon is healthy on the previous version (auto-rollback)",
        candidate, prior);
}

// Has three results: an error, an empty optional when the gate says to skip, and the posted row.
// An empty optional is therefore a success, and callers must check it before using the row.
NotifOutcome<std::optional<NotifPosted>> update_staged_notice(
    UpdateNoticeGate gate, std::string_view version, const std::optional<std::string>& docs_url,
    store::Database& db, std::string_view origin, store::EpochCounter& epoch, std::string_view subnet,
    const NotifAudience& audience, const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
    const NotifHooks& hooks) {
    if (gate == UpdateNoticeGate::Skip) return std::optional<NotifPosted>{};
    // The coalesce key does not contain the version, so notices for successive staged updates
    // share it.
    auto posted = notif_post(db, origin, epoch, subnet, "consent", "vyn-update",
                             update_staged_body(version, docs_url), store::NotifScope::Node,
                             std::string("vyn-core:update-staged"), std::nullopt, audience, endpoint_root, now_ms,
                             hooks);
    if (!posted) return std::unexpected(std::move(posted.error()));
    return std::optional<NotifPosted>(std::move(*posted));
}

NotifOutcome<NotifPosted> rollback_notice(std::string_view candidate, std::string_view prior, store::Database& db,
                                          std::string_view origin, store::EpochCounter& epoch,
                                          std::string_view subnet, const NotifAudience& audience,
                                          const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                          const NotifHooks& hooks) {
    // Not gated, unlike the staged notice: every call posts. Its separate coalesce key keeps it
    // from sharing one with a staged update.
    return notif_post(db, origin, epoch, subnet, "rollback", "vyn-update", rollback_body(candidate, prior),
                      store::NotifScope::Node, std::string("vyn-core:rollback"), std::nullopt, audience,
                      endpoint_root, now_ms, hooks);
}

}  // namespace vyn::msg
