#include "vyn/daemon/brainproc/release_cache_store.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/msg/notif/notif_post.hpp"
#include "vyn/msg/notif/update_notices.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/update/relcache/relcache.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::daemon {

namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> release_version_of(std::string_view text) {
    return proto::decimal_u64(text);
}

std::uint64_t release_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void release_rollback_notify(const fs::path& home, std::uint64_t quarantined, std::uint64_t running) {
    auto db = store::notifs_open(store::notifs_db_path_in(home));
    if (!db) {
        (void)proto::emit_line("ROLLBACK_NOTIF_DROP: notif store unavailable");
        return;
    }
    auto epoch = store::epoch_open_at(store::epoch_path_in(home));
    const auto audience = msg::notif_audience_load_in(home);
    const auto node = store::local_node_id_or_empty_at(store::node_key_path_in(home));
    const auto endpoint_root = store::endpoint_root_dir_in(home);
    const auto hooks = net::notif::notif_hooks_default();
    for (const auto& [subnet, hide_new] : audience.subnets) {
        (void)hide_new;
        auto posted = msg::rollback_notice(std::to_string(quarantined), std::to_string(running), *db, node, epoch,
                                           subnet, audience, endpoint_root, release_now_ms(), hooks);
        if (!posted) (void)proto::emit_line(fmt::format("ROLLBACK_NOTIF_FAIL:{}:{}", subnet, posted.error()));
    }
}

void release_notices_dismiss(const fs::path& home) {
    auto db = store::notifs_open(store::notifs_db_path_in(home));
    if (!db) {
        (void)proto::emit_line("UPDATE_DISMISS_DROP: notif store unavailable [REQ-NOTIF-SEAM-DISMISS]");
        return;
    }
    const auto audience = msg::notif_audience_load_in(home);
    for (const auto& [subnet, hide_new] : audience.subnets) {
        (void)hide_new;
        for (std::string_view key : {"vyn-core:update-staged", "vyn-core:rollback"})
            if (auto dismissed = store::notifs_dismiss_coalesced(*db, subnet, key); !dismissed)
                (void)proto::emit_line(fmt::format("UPDATE_DISMISS_FAIL:{}:{}:{} [REQ-NOTIF-SEAM-DISMISS]", subnet,
                                                   key, dismissed.error().text()));
    }
}

brain::AppliedRecord release_record_for_supervisor(const update::AppliedRecord& record) {
    return std::visit(
        [](const auto& r) -> brain::AppliedRecord {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, update::AppliedPending>)
                return {brain::AppliedState::Pending, std::to_string(r.version), fs::path(r.rollback_binary)};
            else if constexpr (std::is_same_v<R, update::AppliedDone>)
                return {brain::AppliedState::Applied, std::to_string(r.version), std::nullopt};
            else
                return {brain::AppliedState::RolledBack, std::to_string(r.quarantine_version),
                        fs::path(r.rollback_binary)};
        },
        record);
}

}  // namespace

update::UpdateNoticeHooks update_notice_hooks_for(const fs::path& home) {
    update::UpdateNoticeHooks hooks;
    hooks.rollback_notify = [home](std::uint64_t q, std::uint64_t r) { release_rollback_notify(home, q, r); };
    hooks.dismiss = [home] { release_notices_dismiss(home); };
    return hooks;
}

brain::ReleaseStore release_store_over_cache(const fs::path& home, std::function<bool()> drained) {
    auto s = brain::release_store_for(brain_ready_path_in(home), std::move(drained));
    const auto cache = store::releases_dir_in(home);
    const auto hooks = std::make_shared<update::UpdateNoticeHooks>(update_notice_hooks_for(home));
    s.applied_state = [cache]() -> std::optional<brain::AppliedRecord> {
        auto record = update::relcache_applied_state(cache);
        if (!record) return std::nullopt;
        return release_record_for_supervisor(*record);
    };
    s.mark_applied = [cache, hooks](const std::string& version) {
        if (auto n = release_version_of(version)) update::mark_applied(cache, *n, *hooks);
    };
    s.mark_rolled_back = [cache, hooks](const std::string& quarantined, const std::string& running,
                                        const fs::path& rollback) {
        auto q = release_version_of(quarantined);
        auto r = release_version_of(running);
        if (q && r) update::mark_rolled_back(cache, *q, *r, rollback.string(), *hooks);
    };
    s.staged_artifact_hash = [cache](const std::string& version) -> std::optional<std::string> {
        auto n = release_version_of(version);
        if (!n) return std::nullopt;
        return update::relcache_staged_artifact_hash(cache, *n);
    };
    // The record is read again: the supervisor's copy carries no prior version.
    s.roll_back_pending = [cache, hooks](const brain::AppliedRecord&) {
        update::roll_back_pending(cache, update::relcache_applied_state(cache), *hooks);
    };
    return s;
}

}  // namespace vyn::daemon
