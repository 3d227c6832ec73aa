#pragma once
// The self-update's two notices to this node's agents: a staged release waits
// to be applied, and a started update failed and was rolled back. Both are
// node-scoped (never replicated) and coalesced, so each keeps one active row
// per subnet. Posted by the peer pump's update step and the brain generation
// supervisor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/msg/notif/notif_post.hpp"

namespace vyn::msg {

// Where the changelog is shown when no local documentation address is known.
inline constexpr std::string_view update_release_notes_page = "https://vyn-core.dev/changelog.html";

// The update step's gate: Skip posts nothing.
enum class UpdateNoticeGate { Post, Skip };

// "An vyn-core update {version} is available.\nThe changelog can be viewed at:
// {page}\nRun vyn update apply to install."; page = docs address glued to
// "changelog.html", else the release notes page.
std::string update_staged_body(std::string_view version, const std::optional<std::string>& docs_url);
std::string rollback_body(std::string_view candidate, std::string_view prior);

// Nothing (std::nullopt) when the gate skips; else as notif_post.
NotifOutcome<std::optional<NotifPosted>> update_staged_notice(
    UpdateNoticeGate gate, std::string_view version, const std::optional<std::string>& docs_url,
    store::Database& db, std::string_view origin, store::EpochCounter& epoch, std::string_view subnet,
    const NotifAudience& audience, const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
    const NotifHooks& hooks);

NotifOutcome<NotifPosted> rollback_notice(std::string_view candidate, std::string_view prior, store::Database& db,
                                          std::string_view origin, store::EpochCounter& epoch,
                                          std::string_view subnet, const NotifAudience& audience,
                                          const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                          const NotifHooks& hooks);

}  // namespace vyn::msg
