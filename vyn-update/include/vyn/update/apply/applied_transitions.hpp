// The moves of the applied record: a landing puts an executable on trial, the
// brain supervisor then promotes it or rolls it back. Each move writes its
// files one after another and ignores a failed write, so a record write never
// stops an apply or a promotion. What reaches beyond the cache (the owners'
// notices, the daemon's log) comes in as hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/update/relcache/relcache.hpp"

namespace vyn::update {

struct UpdateNoticeHooks {
    // Posts the rollback notice on every subnet of the audience.
    std::function<void(std::uint64_t quarantined, std::uint64_t running)> rollback_notify;
    // Dismisses the update-staged and rollback notices.
    std::function<void()> dismiss;
    // One line to the daemon's log.
    std::function<void(std::string_view)> log;
};

// applied-state.json `AppliedPending` at `version`, then the outcome "apply-pending".
void record_landing(const CachePath& cache, std::uint64_t version, std::string_view rollback_binary,
                    std::uint64_t now_ms);
// `Applied`, applied.json, the outcome "applied", then the notices dismissed.
void mark_applied(const CachePath& cache, std::uint64_t version, const UpdateNoticeHooks& hooks);
// `RolledBack`, the outcome "rolled-back:<quarantined>", then the rollback notice.
void mark_rolled_back(const CachePath& cache, std::uint64_t quarantine_version, std::uint64_t running_version,
                      std::string_view rollback_binary, const UpdateNoticeHooks& hooks);
// Only for an `AppliedPending` record: quarantines its version and goes back to
// its prior version (the version below it when none is known, 0 staying 0).
void roll_back_pending(const CachePath& cache, const std::optional<AppliedRecord>& record,
                       const UpdateNoticeHooks& hooks);
// The version a rollback of this pending record runs on.
std::uint64_t rollback_running_version(const AppliedPending& pending);

// Whether a stage at `staged` counts as applied: a pending record at it or
// above, or applied.json at it or above.
bool staged_already_applied(const std::optional<AppliedRecord>& record,
                            std::optional<std::uint64_t> applied_version, std::uint64_t staged);

}  // namespace vyn::update
