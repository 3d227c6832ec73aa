// A queue of fixed capacity between threads, with disconnection on both
// sides: an offer that does not wait (full, or the receiver gone), a send that
// waits for room, and receives with or without waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vyn::cli::rc {

template <class T>
struct BoundedState {
    explicit BoundedState(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

enum class OfferResult { Accepted, Full, Closed };

template <class T>
class BoundedSender {
  public:
    explicit BoundedSender(std::shared_ptr<BoundedState<T>> state) : state_(std::move(state)) {}
    BoundedSender(const BoundedSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
    BoundedSender& operator=(BoundedSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BoundedSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        if (--state_->senders == 0) state_->changed.notify_all();
    }

    OfferResult try_send(T value) const {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_alive) return OfferResult::Closed;
        if (state_->items.size() >= state_->capacity) return OfferResult::Full;
        state_->items.push_back(std::move(value));
        state_->changed.notify_all();
        return OfferResult::Accepted;
    }

    // Waits while the queue is full; false once the receiver is gone.
    bool send(T value) const {
        std::unique_lock lock(state_->mu);
        state_->changed.wait(lock, [&] {
            return !state_->receiver_alive || state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
        state_->changed.notify_all();
        return true;
    }

  private:
    std::shared_ptr<BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
  public:
    explicit BoundedReceiver(std::shared_ptr<BoundedState<T>> state) : state_(std::move(state)) {}
    BoundedReceiver(BoundedReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(BoundedReceiver&&) = delete;
    ~BoundedReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        state_->items.clear();
        state_->changed.notify_all();
    }

    // Without waiting: a value, or none (empty, or every sender gone).
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mu);
        return pop();
    }
    // Waits for a value; none once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mu);
        state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop();
    }

  private:
    std::optional<T> pop() {
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->changed.notify_all();
        return value;
    }
    std::shared_ptr<BoundedState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<BoundedState<T>>(capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace vyn::cli::rc
