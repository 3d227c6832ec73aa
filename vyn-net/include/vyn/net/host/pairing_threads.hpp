#pragma once
// The threads a host's pairing member side serves its ceremonies on. The host
// owns them and joins them as it goes: what a ceremony holds (its connection,
// its timer, its owner's log) lives on the host's runtime or in the host's
// owner, so no ceremony may run on past the host.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vyn::net::host {

class PairingThreads {
  public:
    PairingThreads() = default;
    PairingThreads(const PairingThreads&) = delete;
    PairingThreads& operator=(const PairingThreads&) = delete;
    ~PairingThreads();

    // Runs `body` on a thread named `name`. False, with `body` dropped on the
    // caller's thread unrun, once stopped or when no thread can be made.
    // Everything `body` holds is gone before its thread counts as ended.
    bool start(std::string name, std::function<void()> body);
    // Refuses every later start and waits for the threads started. The host
    // calls it once its endpoint's close has ended the ceremonies'
    // connections, while its runtimes still run what they wait for.
    void stop();

  private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex mu_;
    bool stopped_ = false;
    std::list<Running> threads_;
};

}  // namespace vyn::net::host
