#pragma once
// A bounded queue between a session and one writer: a thread that waits on
// it, or an event loop that the queue calls (`on_ready`) when something is
// there to write. A full queue refuses, or makes a caller that may wait (the
// inject worker) wait for room; a closed one wakes its reader, which drains
// what is left and then sees the end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vyn::broker {

template <class T>
class WriterQueue {
  public:
    explicit WriterQueue(std::size_t capacity) : capacity_(capacity) {}
    // A writer with no thread of its own is told, outside the lock, each time
    // the queue may hold something for it that nobody is writing, or closed.
    // Set before the queue is shared.
    void on_ready(std::function<void()> ready) { ready_ = std::move(ready); }
    // The writer is woken after the lock is let go: woken under it, it could
    // only run to block on the lock and need waking once more.
    bool push(T item) {
        {
            std::lock_guard lock(mu_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
        if (ready_) ready_();
        return true;
    }
    // Like push, but tells a full queue from a closed one.
    enum class Push { Taken, Full, Closed };
    Push try_push(T item) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return Push::Closed;
            if (items_.size() >= capacity_) return Push::Full;
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
        if (ready_) ready_();
        return Push::Taken;
    }
    // Waits while the queue is full: a writer that can wait for the terminal
    // goes at the pace the terminal takes its input, instead of losing it.
    Push push_waiting(T item) {
        {
            std::unique_lock lock(mu_);
            room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
            if (closed_) return Push::Closed;
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
        if (ready_) ready_();
        return Push::Taken;
    }
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return item;
    }
    // The writer that hands an item to someone outside the queue: a claimed
    // pop holds the queue until release, so that nobody writes past it.
    std::optional<T> pop_claimed() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return (closed_ && !claimed_) || (!items_.empty() && !claimed_); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        claimed_ = true;
        room_.notify_one();
        return item;
    }
    // The same without waiting, for a writer woken by `on_ready`: nothing
    // while the queue is empty or another holds it.
    std::optional<T> try_pop_claimed() {
        std::lock_guard lock(mu_);
        if (items_.empty() || claimed_) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        claimed_ = true;
        room_.notify_one();
        return item;
    }
    // A caller may write itself, in order, only when nothing is queued or
    // being written; true means it holds the queue until release.
    bool claim_idle() {
        std::lock_guard lock(mu_);
        if (closed_ || claimed_ || !items_.empty()) return false;
        claimed_ = true;
        return true;
    }
    // Ends a claim; what the holder could not write goes first, even past the
    // capacity (it was taken before anything queued behind it).
    void release(std::optional<T> rest = std::nullopt) {
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            if (rest) items_.push_front(std::move(*rest));
            claimed_ = false;
            // The writer waits only for something to write or the end: a direct
            // write that left nothing behind does not wake it.
            wake = !items_.empty() || closed_;
        }
        if (wake) {
            cv_.notify_all();
            if (ready_) ready_();
        }
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            cv_.notify_all();
            room_.notify_all();
        }
        if (ready_) ready_();
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Nothing queued and nobody writing: the next write may go straight out.
    bool idle() const {
        std::lock_guard lock(mu_);
        return !claimed_ && items_.empty();
    }
    // Closes the queue and hands back what was still waiting in it.
    std::deque<T> close_and_take() {
        std::deque<T> taken;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            cv_.notify_all();
            room_.notify_all();
            taken = std::exchange(items_, {});
        }
        if (ready_) ready_();
        return taken;
    }
    // Closed with nothing left in it and nobody writing: its writer is done.
    bool finished() const {
        std::lock_guard lock(mu_);
        return closed_ && items_.empty() && !claimed_;
    }

  private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable room_;  // a full queue has room again, or closed
    std::deque<T> items_;
    bool closed_ = false;
    bool claimed_ = false;
    std::function<void()> ready_;
};

}  // namespace vyn::broker
