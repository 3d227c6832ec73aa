// A value behind a mutex that remembers a holder failing while it held it
// (an exception escaping the critical section), so that later holders can
// refuse or knowingly take over a value that may be half-changed.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vyn::broker {

template <class T>
class PoisonLock {
  public:
    template <class... Args>
    explicit PoisonLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // Runs `f(value)` under the lock and returns its result; returns nothing,
    // without running `f`, when the lock is poisoned. A `void` `f` gives a
    // flag telling whether it ran.
    template <class F>
    auto with(F&& f) {
        std::lock_guard guard(mutex_);
        return run(std::forward<F>(f), /*refuse_poisoned=*/true);
    }

    // Runs `f(value)` under the lock even when poisoned, clearing the mark:
    // for holders that can repair the value themselves.
    template <class F>
    auto with_recovered(F&& f) {
        std::lock_guard guard(mutex_);
        poisoned_ = false;
        return run(std::forward<F>(f), /*refuse_poisoned=*/false);
    }

    bool poisoned() const {
        std::lock_guard guard(mutex_);
        return poisoned_;
    }

  private:
    template <class F>
    auto run(F&& f, bool refuse_poisoned) {
        using R = std::invoke_result_t<F, T&>;
        try {
            if constexpr (std::is_void_v<R>) {
                if (refuse_poisoned && poisoned_) return false;
                std::forward<F>(f)(value_);
                return true;
            } else {
                if (refuse_poisoned && poisoned_) return std::optional<R>();
                return std::optional<R>(std::forward<F>(f)(value_));
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace vyn::broker
