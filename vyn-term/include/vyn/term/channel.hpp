// A queue between threads with disconnection on both sides: the receiver
// learns when every sender is gone, a sender learns when the receiver is gone.
// The translation output reader sends key commands on one; the inject worker
// receives them with a deadline. The queue takes whatever is sent; a sender
// that must not outrun its receiver reads the weight of what waits (a
// `channel_weight(const T&)` found for T, else nothing) and asks to be told
// when the receiver has taken it down to a mark.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vyn::term {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Run after each value sent and when the last sender goes, outside the
    // lock: a receiver that waits on something else as well learns of it.
    std::function<void()> on_change;
    // The weight of what waits, and the sender's ask to hear when it is down
    // to `room_at` (run once, outside the lock, on the receiver's thread).
    std::size_t weight = 0;
    std::size_t room_at = 0;
    std::function<void()> on_room;
};

template <class T>
std::size_t weight_of(const T& value) {
    if constexpr (requires { channel_weight(value); })
        return channel_weight(value);
    else
        return 0;
}
}  // namespace detail

enum class RecvStatus { Received, Timeout, Disconnected };

template <class T>
struct RecvResult {
    RecvStatus status;
    std::optional<T> value;  // set when Received
};

template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone; the value is dropped then.
    bool send(T value) const {
        if (!state_) return false;
        std::function<void()> changed;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->weight += detail::weight_of(value);
            state_->items.push_back(std::move(value));
            changed = state_->on_change;
        }
        // Woken after the unlock: a receiver woken under the lock could only
        // run to block on it again, and wake once more when it is let go.
        state_->ready.notify_one();
        if (changed) changed();
        return true;
    }

    // Sends the values in order under one lock with one wake-up, so a receiver
    // that takes them one at a time is not woken once per value. False when the
    // receiver is gone; the values are dropped then.
    bool send_all(std::vector<T> values) const {
        if (!state_) return false;
        if (values.empty()) return true;
        std::function<void()> changed;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            for (auto& value : values) {
                state_->weight += detail::weight_of(value);
                state_->items.push_back(std::move(value));
            }
            changed = state_->on_change;
        }
        state_->ready.notify_one();
        if (changed) changed();
        return true;
    }

    // The weight of what waits for the receiver.
    std::size_t waiting_weight() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->weight;
    }

    // Asks for `room` to run once the receiver has taken what waits down to
    // `mark`: false (and nothing kept) when it is there already or the
    // receiver is gone. A later ask replaces an earlier one.
    bool when_room(std::size_t mark, std::function<void()> room) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->weight <= mark) return false;
        state_->room_at = mark;
        state_->on_room = std::move(room);
        return true;
    }

    // Disconnects this sender now (as its destruction would).
    void release() noexcept {
        if (!state_) return;
        std::function<void()> changed;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->ready.notify_all();
                changed = state_->on_change;
            }
        }
        state_.reset();
        if (changed) changed();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks for the next value; nothing once the queue is empty and every
    // sender is gone.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // Whether a value that waits (not yet taken) answers `pred`.
    template <class P>
    bool any_waiting(P&& pred) const {
        std::lock_guard lock(state_->mutex);
        for (const auto& item : state_->items)
            if (pred(item)) return true;
        return false;
    }

    // How many values wait.
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // Whether a sender waits for this receiver to take what waits.
    bool sender_waits_for_room() const {
        std::lock_guard lock(state_->mutex);
        return static_cast<bool>(state_->on_room);
    }

    RecvResult<T> recv_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(state_->mutex);
        bool woke = state_->ready.wait_for(lock, limit,
                                           [&] { return !state_->items.empty() || state_->senders == 0; });
        if (!woke) return {RecvStatus::Timeout, std::nullopt};
        auto value = pop(lock);
        if (!value) return {RecvStatus::Disconnected, std::nullopt};
        return {RecvStatus::Received, std::move(value)};
    }

    // Without waiting: a value, Timeout when none is waiting, or Disconnected.
    // (A wait with no time left still sleeps in the kernel until its timer
    // fires, up to the thread's timer slack: this takes the lock and looks.)
    RecvResult<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        if (auto value = pop(lock)) return {RecvStatus::Received, std::move(value)};
        if (state_->senders == 0) return {RecvStatus::Disconnected, std::nullopt};
        return {RecvStatus::Timeout, std::nullopt};
    }

    // Replaces what runs when a value is sent or the last sender goes (empty:
    // nothing). A call may still be running on a sender's thread when this returns.
    void on_change(std::function<void()> changed) {
        std::lock_guard lock(state_->mutex);
        state_->on_change = std::move(changed);
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // Unlocks before it returns, having run a sender's ask for room.
    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->weight -= std::min(state_->weight, detail::weight_of(value));
        std::function<void()> room;
        if (state_->on_room && state_->weight <= state_->room_at) {
            room = std::move(state_->on_room);
            state_->on_room = nullptr;
        }
        if (!room) return value;
        lock.unlock();
        room();
        return value;
    }

    void close() noexcept {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
        state_->weight = 0;
        state_->on_change = nullptr;
        state_->on_room = nullptr;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vyn::term
