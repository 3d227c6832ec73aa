#include "vyn/term/term_loop.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "vyn/proto/tunables.hpp"

namespace vyn::term {

namespace {

// The key of the loop's own wake event.
constexpr LoopKey kWakeKey = 0;

thread_local bool t_on_loop = false;
// The watch whose handler the loop's thread is running.
thread_local const void* t_running = nullptr;

// A handler that fails ends its own work, not every terminal's.
template <class F>
void guarded(F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TERM_LOOP_HANDLER_FAILED: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "TERM_LOOP_HANDLER_FAILED: unknown failure\n");
    }
}

}  // namespace

struct TermLoop::Watch {
    int fd = -1;
    // Held while the handler runs: a remove from another thread waits on it.
    std::mutex run_mu;
    bool removed = false;
    std::function<void(const sys::PollEvent&)> handler;
};

TermLoop& TermLoop::shared() {
    // Never destroyed: sessions end on it until the process exits.
    static TermLoop* loop = [] {
        auto poll = sys::EventPoll::create();
        auto wake = sys::WakeEvent::create();
        if (!poll || !wake) {
            std::fprintf(stderr, "TERM_LOOP_FAILED: the terminals' event loop could not be made\n");
            std::abort();
        }
        auto* made = new TermLoop(std::move(*poll), std::move(*wake));
        std::thread([made] {
            sys::thread_set_name("pty-loop");
            t_on_loop = true;
            made->run();
        }).detach();
        return made;
    }();
    return *loop;
}

TermLoop::TermLoop(sys::EventPoll poll, sys::WakeEvent wake) : poll_(std::move(poll)), wake_(std::move(wake)) {
    (void)poll_.add(wake_.fd(), sys::Interest::Read, kWakeKey);
}

bool TermLoop::on_loop() const {
    return t_on_loop;
}

std::expected<LoopKey, std::error_code> TermLoop::add(int fd, sys::Interest interest,
                                                     std::function<void(const sys::PollEvent&)> handler) {
    auto watch = std::make_shared<Watch>();
    watch->fd = fd;
    watch->handler = std::move(handler);
    LoopKey key;
    {
        std::lock_guard lock(mu_);
        key = next_key_++;
        watches_.emplace(key, watch);
    }
    // Outside the lock: the loop may run the handler at once.
    if (auto added = poll_.add(fd, interest, key); !added) {
        std::lock_guard lock(mu_);
        watches_.erase(key);
        return std::unexpected(added.error());
    }
    return key;
}

void TermLoop::arm(LoopKey key, sys::Interest interest) {
    int fd = -1;
    {
        std::lock_guard lock(mu_);
        auto it = watches_.find(key);
        if (it == watches_.end()) return;
        fd = it->second->fd;
        // Under the lock: a remove cannot close the descriptor in between.
        (void)poll_.arm(fd, interest, key);
    }
}

void TermLoop::remove(LoopKey key) {
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(mu_);
        auto it = watches_.find(key);
        if (it == watches_.end()) return;
        watch = std::move(it->second);
        watches_.erase(it);
        poll_.remove(watch->fd);
    }
    if (t_running == watch.get()) {
        watch->removed = true;
        return;
    }
    std::lock_guard run(watch->run_mu);
    watch->removed = true;
}

LoopKey TermLoop::at(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
    LoopKey key;
    bool earliest;
    {
        std::lock_guard lock(mu_);
        key = next_key_++;
        timers_.emplace(std::pair{at, key}, std::move(fn));
        timer_times_.emplace(key, at);
        earliest = timers_.begin()->first.second == key;
    }
    // The loop sleeps until its earliest timer: an earlier one must wake it.
    if (earliest && !t_on_loop) wake_.signal();
    return key;
}

void TermLoop::cancel(LoopKey timer) {
    std::lock_guard lock(mu_);
    auto it = timer_times_.find(timer);
    if (it == timer_times_.end()) return;
    timers_.erase(std::pair{it->second, timer});
    timer_times_.erase(it);
}

// A wait that fails for any reason but a signal (which the poll retries
// itself) would fail again at once: the loop says so once and sleeps, longer
// each time, up to its next timer, whose work then still runs.
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};

void TermLoop::run() {
    std::array<sys::PollEvent, 64> events;
    std::vector<std::function<void()>> due;
    const bool fail_waits = proto::tunable_on("VYN_TEST_TERM_LOOP_WAIT_FAILS");
    auto backoff = kFirstBackoff;
    bool failure_told = false;
    for (;;) {
        std::optional<std::chrono::milliseconds> timeout;
        {
            std::lock_guard lock(mu_);
            if (!timers_.empty()) {
                const auto now = std::chrono::steady_clock::now();
                const auto next = timers_.begin()->first.first;
                // Rounded up, so the loop never wakes before its timer and spins.
                timeout = next <= now ? std::chrono::milliseconds(0)
                                      : std::chrono::ceil<std::chrono::milliseconds>(next - now);
            }
        }
        auto ready = fail_waits ? std::expected<std::size_t, std::error_code>(
                                      std::unexpected(std::make_error_code(std::errc::bad_file_descriptor)))
                                : poll_.wait(events, timeout);
        if (!ready) {
            if (!failure_told) {
                std::fprintf(stderr, "TERM_LOOP_WAIT_FAILED: %s — the terminals' loop backs off and keeps its timers\n",
                             ready.error().message().c_str());
                failure_told = true;
            }
            std::this_thread::sleep_for(timeout ? std::min(backoff, *timeout) : backoff);
            backoff = std::min(backoff * 2, kLongestBackoff);
            ready = 0;
        } else {
            backoff = kFirstBackoff;
        }
        for (std::size_t i = 0; i < *ready; ++i) {
            const auto& event = events[i];
            if (event.key == kWakeKey) {
                wake_.drain();
                continue;
            }
            std::shared_ptr<Watch> watch;
            {
                std::lock_guard lock(mu_);
                auto it = watches_.find(event.key);
                if (it == watches_.end()) continue;
                watch = it->second;
            }
            std::lock_guard run(watch->run_mu);
            if (watch->removed) continue;
            t_running = watch.get();
            guarded([&] { watch->handler(event); });
            t_running = nullptr;
        }
        {
            std::lock_guard lock(mu_);
            const auto now = std::chrono::steady_clock::now();
            while (!timers_.empty() && timers_.begin()->first.first <= now) {
                auto node = timers_.extract(timers_.begin());
                timer_times_.erase(node.key().second);
                due.push_back(std::move(node.mapped()));
            }
        }
        for (auto& fn : due)
            guarded(fn);
        due.clear();
    }
}

}  // namespace vyn::term
