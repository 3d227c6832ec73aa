#pragma once
// The brain supervisor's view of the release cache under a home: which
// executable the brain runs and whether a trial is due (the applied record),
// the staged executable's hash, and promotion and rollback with the owners'
// update notices kept in step.

#include <filesystem>
#include <functional>

#include "vyn/brain/supervisor/supervisor.hpp"
#include "vyn/update/apply/applied_transitions.hpp"

namespace vyn::daemon {

// Posts the rollback notice on every subnet of the home's audience, and
// dismisses the update-staged and rollback notices; lines to standard error.
update::UpdateNoticeHooks update_notice_hooks_for(const std::filesystem::path& home);

// release_store_for's table with its release-cache slots over <home>/releases.
brain::ReleaseStore release_store_over_cache(const std::filesystem::path& home, std::function<bool()> drained);

}  // namespace vyn::daemon
