/*
 * Writes timed trace lines for a stage of work, from its construction to either finish or
 * destruction, on threads whose trace switch is on.
 */
#include "stage_trace_seam.hpp"

#include "vyn/proto/emit.hpp"
#include "vyn/sys/env.hpp"

#include <fmt/format.h>

#include <atomic>
#include <string>

namespace vyn::store::detail {

namespace {

thread_local bool trace_on = false;

std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t mine = next.fetch_add(1);
    return mine;
}

void write_line(const std::string& line) {
    (void)proto::emit_line(line);
}

}  // namespace

bool trace_set_enabled(bool on) {
    return std::exchange(trace_on, on);
}

// Both views are stored without a copy, so the caller's text must outlive the stage.
TraceStage::TraceStage(std::string_view stage, std::string_view budget) : stage_(stage), budget_(budget) {
    // The switch is read just once: a stage built with tracing off stays silent even if tracing is
    // turned on before it ends.
    if (trace_on) start_ = std::chrono::steady_clock::now();
    line("outcome=started producer=entered");
}

TraceStage::~TraceStage() {
    if (!finished_) line("outcome=unwound producer=completion_not_observed");
}

void TraceStage::line(std::string_view text) {
    if (!start_) return;
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *start_);
    write_line(fmt::format("ROSTER_WAIT pid={} thread=ThreadId({}) stage={} elapsed_ms={} budget={} {}",
                           sys::current_pid(), thread_number(), stage_, elapsed.count(), budget_, text));
}

void TraceStage::finish(std::string_view text) {
    // Set even when tracing is off, and it keeps the destructor from adding a second closing line.
    finished_ = true;
    line(text);
}

}  // namespace vyn::store::detail
