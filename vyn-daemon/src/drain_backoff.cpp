#include "vyn/daemon/drain_backoff.hpp"

#include <fmt/format.h>

namespace vyn::daemon {

bool DrainBackoff::failing(std::string_view id) const {
    std::lock_guard lock(mu_);
    return failing_.contains(id);
}

bool DrainBackoff::may_try(std::string_view id, Clock::time_point now, const DrainMarks& marks) {
    std::lock_guard lock(mu_);
    auto it = failing_.find(id);
    if (it == failing_.end()) return true;
    // Something that could mend it changed: tried at once, and from the start.
    if (it->second.marks != marks) {
        failing_.erase(it);
        return true;
    }
    return it->second.failed < tries && now >= it->second.next;
}

std::optional<std::string> DrainBackoff::typed_nothing(std::string_view id, Clock::time_point now,
                                                       DrainMarks after) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = failing_.try_emplace(std::string(id));
    Failing& f = it->second;
    f.marks = std::move(after);
    if (f.failed < tries) ++f.failed;
    f.next = now + first_wait * (1u << (f.failed - 1));
    if (f.failed < tries) return std::nullopt;
    return fmt::format("IDLE_DRAIN_GAVE_UP:{}: {} drains typed nothing — its messages stay in its spool, not "
                       "drained again until a new one comes or its translation program changes",
                       id, tries);
}

void DrainBackoff::forget(std::string_view id) {
    std::lock_guard lock(mu_);
    if (auto it = failing_.find(id); it != failing_.end()) failing_.erase(it);
}

}  // namespace vyn::daemon
