#include "vyn/update/apply/applied_transitions.hpp"

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"

namespace vyn::update {

namespace {

void transition_log(const UpdateNoticeHooks& hooks, std::string_view line) {
    if (hooks.log)
        hooks.log(line);
    else
        (void)proto::emit_line(line);
}

}  // namespace

void record_landing(const CachePath& cache, std::uint64_t version, std::string_view rollback_binary,
                    std::uint64_t now_ms) {
    const auto prior = relcache_applied_version(cache);
    (void)relcache_record_applied_state(cache, AppliedPending{version, std::string(rollback_binary), now_ms, prior});
    (void)relcache_record_outcome(cache, "apply-pending");
}

void mark_applied(const CachePath& cache, std::uint64_t version, const UpdateNoticeHooks& hooks) {
    (void)relcache_record_applied_state(cache, AppliedDone{version});
    (void)relcache_record_applied_version(cache, version);
    (void)relcache_record_outcome(cache, "applied");
    if (hooks.dismiss) hooks.dismiss();
}

void mark_rolled_back(const CachePath& cache, std::uint64_t quarantine_version, std::uint64_t running_version,
                      std::string_view rollback_binary, const UpdateNoticeHooks& hooks) {
    (void)relcache_record_applied_state(
        cache, RolledBack{quarantine_version, running_version, std::string(rollback_binary)});
    (void)relcache_record_outcome(cache, fmt::format("rolled-back:{}", quarantine_version));
    if (hooks.rollback_notify) hooks.rollback_notify(quarantine_version, running_version);
}

std::uint64_t rollback_running_version(const AppliedPending& pending) {
    if (pending.prior_version) return *pending.prior_version;
    return pending.version == 0 ? 0 : pending.version - 1;
}

void roll_back_pending(const CachePath& cache, const std::optional<AppliedRecord>& record,
                       const UpdateNoticeHooks& hooks) {
    if (!record) return;
    const auto* pending = std::get_if<AppliedPending>(&*record);
    if (!pending) return;
    const auto running = rollback_running_version(*pending);
    transition_log(hooks, fmt::format("BRAIN_ROLLBACK: update v{} failed readiness — rolling back to v{} ({}), "
                                      "quarantining v{}",
                                      pending->version, running, pending->rollback_binary, pending->version));
    mark_rolled_back(cache, pending->version, running, pending->rollback_binary, hooks);
}

bool staged_already_applied(const std::optional<AppliedRecord>& record,
                            std::optional<std::uint64_t> applied_version, std::uint64_t staged) {
    if (record)
        if (const auto* pending = std::get_if<AppliedPending>(&*record); pending && pending->version >= staged)
            return true;
    return applied_version && *applied_version >= staged;
}

}  // namespace vyn::update
