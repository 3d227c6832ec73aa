#include "vyn/broker/session/zombie_reap.hpp"

#include "vyn/sys/process.hpp"

namespace vyn::broker {

ProcessBirth process_birth_observe(std::uint32_t pid) {
    if (!sys::pid_in_range(pid) || !sys::pid_alive(pid)) return BirthGone{};
    auto stamp = sys::process_start_stamp(pid);
    if (!stamp) {
        // The process may have ended between the two questions.
        if (!sys::pid_alive(pid)) return BirthGone{};
        return BirthUnknown{};
    }
    return BirthObserved{*stamp};
}

const ProcessProbe& system_process_probe() {
    static const ProcessProbe probe{
        process_birth_observe,
        [](std::uint32_t pid) { sys::process_tree_terminate(pid); },
        [](std::uint32_t pid) { return sys::pid_alive(pid); },
        [](std::uint32_t pid) {
            for (auto child : sys::process_descendants(pid))
                if (sys::pid_alive(child)) return true;
            return false;
        },
    };
    return probe;
}

ZombieReapOutcome zombie_reap(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> recorded_start,
                              const ProcessProbe& probe) {
    if (!pid) return ReapDeclined{"pid-unknown"};
    auto birth = probe.birth_observe(*pid);
    if (std::holds_alternative<BirthGone>(birth)) return ReapReaped{};
    if (!recorded_start || std::holds_alternative<BirthUnknown>(birth))
        return ReapDeclined{"identity-unproven"};
    auto observed = std::get<BirthObserved>(birth).start;
    if (observed != *recorded_start) return ReapRecycled{*recorded_start, observed};
    probe.tree_terminate(*pid);
    return ReapKilled{};
}

}  // namespace vyn::broker
