#pragma once
// The reaping job: every brain the supervisor starts leads a process group of
// its own and adopts its orphaned descendants, and dies with the supervisor
// thread (parent-death signal). A daemon stop terminates the job: every brain
// group ever started, and the processes that left a brain's group, found by
// walking the process table. A descendant that left its group and whose brain
// had already exited on its own is out of reach (the kernel gave it to an
// ancestor above the brain).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vyn/sys/process.hpp"

namespace vyn::brain {

class ReapJob {
  public:
    // A brain just started: its process group (its pid) joins the job.
    void enrol(sys::Pid brain);
    // Before a brain is killed alone: its descendants stay in the job until
    // the daemon stops, including those that left its group.
    void keep_descendants_of(sys::Pid brain);
    // Kills every brain group and every kept or still reachable descendant.
    void terminate();

  private:
    struct Member {
        sys::Pid pid = 0;
        std::optional<std::uint64_t> stamp;
    };
    std::mutex mu_;
    std::vector<Member> groups_;
    std::vector<Member> kept_;
};

std::shared_ptr<ReapJob> reap_job_create();
void reap_job_assign(ReapJob* job, sys::Pid brain);
void reap_job_terminate(ReapJob* job);

}  // namespace vyn::brain
