// Gathers a hosted program's output from the reader thread and lets a test
// wait for a text to show up (with a deadline, so a broken build fails
// instead of hanging).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace vyn::term::testing {

class OutputCollector {
  public:
    void append(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        text_.append(bytes);
        changed_.notify_all();
    }
    void mark_end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
};

}  // namespace vyn::term::testing
