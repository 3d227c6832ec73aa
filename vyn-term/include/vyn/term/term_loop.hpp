// The one thread that serves every hosted terminal ("pty-loop"): it waits on
// all their descriptors at once (output to read, input that waits for room,
// the ends of their programs) and on timers, and runs each one's handler when
// it is ready. A handler never waits: what cannot go at once waits for the
// next readiness, so no session holds a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "vyn/sys/event_poll.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::term {

using LoopKey = std::uint64_t;

class TermLoop {
  public:
    // The process's loop, started at its first use; it runs for the life of the process.
    static TermLoop& shared();

    // Watches `fd` (which must stay open until `remove`). The handler runs on
    // the loop's thread, one at a time.
    std::expected<LoopKey, std::error_code> add(int fd, sys::Interest interest,
                                               std::function<void(const sys::PollEvent&)> handler);
    // Arms a one-shot interest again (or changes the interest).
    void arm(LoopKey key, sys::Interest interest);
    // Takes the descriptor out of the wait. When it returns, the handler is
    // not running and never runs again (called from the handler itself, the
    // handler runs to its end and no more).
    void remove(LoopKey key);
    // Runs `fn` on the loop's thread at `at` (no earlier), unless cancelled.
    LoopKey at(std::chrono::steady_clock::time_point at, std::function<void()> fn);
    void cancel(LoopKey timer);
    // The caller is the loop's thread.
    bool on_loop() const;

    TermLoop(const TermLoop&) = delete;
    TermLoop& operator=(const TermLoop&) = delete;

  private:
    TermLoop(sys::EventPoll poll, sys::WakeEvent wake);
    void run();
    struct Watch;

    sys::EventPoll poll_;
    sys::WakeEvent wake_;
    mutable std::mutex mu_;
    LoopKey next_key_ = 1;
    std::unordered_map<LoopKey, std::shared_ptr<Watch>> watches_;
    std::map<std::pair<std::chrono::steady_clock::time_point, LoopKey>, std::function<void()>> timers_;
    std::unordered_map<LoopKey, std::chrono::steady_clock::time_point> timer_times_;
};

}  // namespace vyn::term
