// Stage wait traces: "ROSTER_WAIT" lines on standard error around a step that
// may stall on something outside the process. Tracing is switched per thread;
// on a thread with it off a trace costs one read of the switch.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::store {

bool roster_wait_enabled();
// Sets the calling thread's switch; returns the previous value.
bool roster_wait_set_enabled(bool on);

// Switches tracing for the calling thread for one scope, then puts it back.
class RosterWaitScope {
  public:
    explicit RosterWaitScope(bool on) : previous_(roster_wait_set_enabled(on)) {}
    RosterWaitScope(const RosterWaitScope&) = delete;
    RosterWaitScope& operator=(const RosterWaitScope&) = delete;
    ~RosterWaitScope() { roster_wait_set_enabled(previous_); }

  private:
    bool previous_;
};

// One traced stage. Dropped without roster_wait_finish, it writes the closing
// line "outcome=unwound producer=completion_not_observed".
class RosterWaitTrace {
  public:
    RosterWaitTrace(std::string_view stage, std::string_view budget);
    RosterWaitTrace(RosterWaitTrace&& other) noexcept;
    RosterWaitTrace(const RosterWaitTrace&) = delete;
    RosterWaitTrace& operator=(const RosterWaitTrace&) = delete;
    RosterWaitTrace& operator=(RosterWaitTrace&&) = delete;
    ~RosterWaitTrace();

    // Writes one line for `text` when the trace is on.
    void line(std::string_view text) const;
    void finish(std::string_view text);
    bool tracing() const { return start_.has_value(); }

  private:
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::string stage_;
    std::string budget_;
    bool finished_ = false;
};

// Reads the switch and writes "outcome=started producer=entered" when it is on.
RosterWaitTrace roster_wait_begin(std::string_view stage, std::string_view budget);
void roster_wait_line(const RosterWaitTrace& trace, std::string_view text);
void roster_wait_finish(RosterWaitTrace& trace, std::string_view text);

}  // namespace vyn::store
