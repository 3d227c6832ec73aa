#include "vyn/daemon/brainproc/brain_supervision.hpp"

#include <mutex>
#include <thread>

#include "vyn/brain/supervisor/supervisor.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/daemon/brainproc/release_cache_store.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/sys/thread.hpp"

namespace vyn::daemon {

namespace {

class PlannedRestartFlag final : public broker::BrainSupervisor {
  public:
    explicit PlannedRestartFlag(std::shared_ptr<brain::SupervisorBell> bell) : bell_(std::move(bell)) {}
    void request_restart() override { bell_->request_restart(); }

  private:
    std::shared_ptr<brain::SupervisorBell> bell_;
};

}  // namespace

BrainSupervision brain_supervision_start(const std::filesystem::path& home,
                                         std::shared_ptr<std::atomic<bool>> stop,
                                         std::shared_ptr<broker::BrokerState> broker) {
    std::function<bool()> drained;
    if (broker) drained = [broker] { return !broker::controller_write_stalled(*broker); };
    auto job = brain::reap_job_create();
    brain::SpawnContext ctx;
    ctx.publish_generation = [](std::uint64_t generation) { broker::brain_generation_store(generation); };
    ctx.job = job;
    auto run = brain::brain_supervisor_start(
        stop, release_store_over_cache(home, drained), {}, std::move(ctx));
    auto thread = std::make_shared<std::thread>(std::move(run.thread));
    BrainSupervision supervision;
    supervision.restart = std::make_shared<PlannedRestartFlag>(run.bell);
    // Called from the seed socket's close and again after it; the first call does the work.
    auto once = std::make_shared<std::once_flag>();
    supervision.finish = [thread, job, stop, once] {
        std::call_once(*once, [&] {
            // Raised, not only set: the supervisor sleeps on the brain until woken.
            sys::stop_raise(*stop);
            if (thread->joinable()) thread->join();
            brain::reap_job_terminate(job.get());
        });
    };
    return supervision;
}

}  // namespace vyn::daemon
