#pragma once
// The daemon's brain supervisor, wired to its broker: the published brain
// generation the broker judges announces by, the drained gate of a trial (no
// controller write stalled), brain.ready under the home, and the
// planned-restart flag behind "brain-restart".

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "vyn/broker/broker_hosts.hpp"

namespace vyn::broker {
struct BrokerState;
}

namespace vyn::daemon {

struct BrainSupervision {
    // What the broker's "brain-restart" calls.
    std::shared_ptr<broker::BrainSupervisor> restart;
    // At stop: raises the stop flag (sys::stop_raise, which wakes the
    // supervisor), waits for its thread (which kills the running brain's
    // group) and terminates the reaping job.
    std::function<void()> finish;
};

BrainSupervision brain_supervision_start(const std::filesystem::path& home,
                                         std::shared_ptr<std::atomic<bool>> stop,
                                         std::shared_ptr<broker::BrokerState> broker);

}  // namespace vyn::daemon
