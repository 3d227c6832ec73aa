/*
 * Writes timing lines for a wait: one at the start, others on request, and one at the end. The
 * switch is per thread and is read at construction, so a trace begun while it is off stays silent
 * for life. An empty start_ marks such a trace.
 */
#include "vyn/store/roster_wait.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::store {

namespace {

thread_local bool trace_switch = false;

// Numbers threads in the order they first trace; never reused within the process.
std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough, as the numbers need to be distinct and order no other memory.
    thread_local std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace

bool roster_wait_enabled() {
    return trace_switch;
}

// Returns the previous setting, so a caller can restore it.
bool roster_wait_set_enabled(bool on) {
    return std::exchange(trace_switch, on);
}

RosterWaitTrace::RosterWaitTrace(std::string_view stage, std::string_view budget) {
    if (!trace_switch) return;  // off: no clock read, nothing formatted
    start_ = std::chrono::steady_clock::now();
    stage_ = stage;
    budget_ = budget;
    line("outcome=started producer=entered");
}

// Moving an optional leaves the source engaged, so start_ is emptied explicitly; otherwise the
// moved-from trace would report an unwound wait.
RosterWaitTrace::RosterWaitTrace(RosterWaitTrace&& other) noexcept
    : start_(std::exchange(other.start_, std::nullopt)),
      stage_(std::move(other.stage_)),
      budget_(std::move(other.budget_)),
      finished_(other.finished_) {}

RosterWaitTrace::~RosterWaitTrace() {
    if (!finished_) line("outcome=unwound producer=completion_not_observed");
}

void RosterWaitTrace::line(std::string_view text) const {
    if (!start_) return;
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *start_);
    (void)proto::emit_line(
        fmt::format("ROSTER_WAIT pid={} thread=ThreadId({}) stage={} elapsed_ms={} budget={} {}",
                    sys::current_pid(), thread_number(), stage_, elapsed.count(), budget_, text));
}

void RosterWaitTrace::finish(std::string_view text) {
    // Set before writing, so the destructor adds no second ending.
    finished_ = true;
    line(text);
}

RosterWaitTrace roster_wait_begin(std::string_view stage, std::string_view budget) {
    return RosterWaitTrace(stage, budget);
}

void roster_wait_line(const RosterWaitTrace& trace, std::string_view text) {
    trace.line(text);
}

void roster_wait_finish(RosterWaitTrace& trace, std::string_view text) {
    trace.finish(text);
}

}  // namespace vyn::store
