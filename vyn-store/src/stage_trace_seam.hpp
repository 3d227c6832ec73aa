#pragma once
// The one place the database code reaches the stage-wait traces ("ROSTER_WAIT"
// lines): the SQLite tuning and the agents registry write through this small
// adapter, so the trace facility itself can change without touching them.

#include <chrono>
#include <optional>
#include <string_view>

namespace vyn::store::detail {

class TraceStage {
  public:
    // Writes the opening line when tracing is on for this thread.
    TraceStage(std::string_view stage, std::string_view budget);
    // An unfinished stage closes itself with the "unwound" line.
    ~TraceStage();
    TraceStage(const TraceStage&) = delete;
    TraceStage& operator=(const TraceStage&) = delete;

    void line(std::string_view text);
    void finish(std::string_view text);

  private:
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::string_view stage_;
    std::string_view budget_;
    bool finished_ = false;
};

// The calling thread's trace switch; returns the previous value.
bool trace_set_enabled(bool on);

}  // namespace vyn::store::detail
