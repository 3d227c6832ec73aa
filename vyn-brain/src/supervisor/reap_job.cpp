#include "vyn/brain/supervisor/reap_job.hpp"

#include <signal.h>

#include <algorithm>

#include "vyn/sys/spawn.hpp"

namespace vyn::brain {

namespace {

bool same_process(sys::Pid pid, const std::optional<std::uint64_t>& stamp) {
    return stamp && sys::process_liveness(pid, stamp) == sys::ProcessLiveness::Alive;
}

}  // namespace

void ReapJob::enrol(sys::Pid brain) {
    std::lock_guard lock(mu_);
    groups_.push_back(Member{brain, sys::process_start_stamp(brain)});
}

void ReapJob::keep_descendants_of(sys::Pid brain) {
    auto below = sys::process_descendants(brain);
    std::lock_guard lock(mu_);
    for (auto pid : below)
        kept_.push_back(Member{pid, sys::process_start_stamp(pid)});
}

void ReapJob::terminate() {
    std::vector<Member> groups, kept;
    {
        std::lock_guard lock(mu_);
        groups = groups_;
        kept = kept_;
    }
    // Collected before anything is signalled, so orphans of the first kills are still named.
    const auto snapshot = sys::process_snapshot();
    std::vector<Member> targets;
    for (const auto& g : groups)
        if (same_process(g.pid, g.stamp))
            for (auto pid : sys::descendants_in(snapshot, g.pid))
                targets.push_back(Member{pid, sys::process_start_stamp(pid)});
    for (const auto& k : kept)
        if (same_process(k.pid, k.stamp)) targets.push_back(k);

    for (const auto& g : groups) {
        // A group id is only ours while its leader is our brain, or while no
        // process holds that id (a new process could otherwise lead a group of it).
        if (!same_process(g.pid, g.stamp) && !sys::proc_is_gone(g.pid)) continue;
        (void)sys::kill_process_group(g.pid, SIGKILL);
    }
    for (const auto& t : targets)
        if (same_process(t.pid, t.stamp)) sys::terminate_process(t.pid);
}

std::shared_ptr<ReapJob> reap_job_create() {
    return std::make_shared<ReapJob>();
}

void reap_job_assign(ReapJob* job, sys::Pid brain) {
    if (job) job->enrol(brain);
}

void reap_job_terminate(ReapJob* job) {
    if (job) job->terminate();
}

}  // namespace vyn::brain
