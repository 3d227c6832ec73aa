// The live-agent host's drains of an endpoint that types nothing: later and
// later, then not at all until its spool or its translation program changes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vyn/daemon/drain_backoff.hpp"

namespace vyn::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = DrainBackoff::Clock;

DrainMarks marks_of(std::int64_t spool_ns, std::string program) {
    DrainMarks marks;
    marks.spool = SpoolFiles{};
    marks.spool->db.mtime_ns = spool_ns;
    marks.program = std::move(program);
    return marks;
}

// The host's pass every 5 s over ten minutes of an endpoint whose every
// drain types nothing: the times it drains, and the give-up lines.
struct Passes {
    std::vector<std::chrono::seconds> drained;
    std::vector<std::string> lines;
};
Passes run_passes(DrainBackoff& backoff, const DrainMarks& marks, Clock::time_point start,
                  std::chrono::seconds span = 600s) {
    Passes out;
    for (std::chrono::seconds at{0}; at <= span; at += 5s) {
        const auto now = start + at;
        if (!backoff.may_try("bx", now, marks)) continue;
        out.drained.push_back(at);
        if (auto line = backoff.typed_nothing("bx", now, marks)) out.lines.push_back(*line);
    }
    return out;
}

TEST(DrainBackoff, DrainsThatTypeNothingBackOffThenEndWithOneLine) {
    DrainBackoff backoff;
    const auto start = Clock::now();
    const auto passes = run_passes(backoff, marks_of(1, "p1"), start);
    EXPECT_EQ(passes.drained, (std::vector<std::chrono::seconds>{0s, 10s, 30s, 70s, 150s}));
    ASSERT_EQ(passes.lines.size(), 1u);
    EXPECT_EQ(passes.lines[0].rfind("IDLE_DRAIN_GAVE_UP:bx: 5 drains typed nothing", 0), 0u) << passes.lines[0];
    EXPECT_TRUE(backoff.failing("bx"));
}

TEST(DrainBackoff, WhatCouldMendItStartsItOver) {
    struct Case {
        const char* what;
        DrainMarks after;
    };
    const std::vector<Case> cases = {
        {"a new message in its spool", marks_of(2, "p1")},
        {"its translation program changed", marks_of(1, "p2")},
        {"its program can no longer be read", [] {
             auto m = marks_of(1, "");
             m.program.reset();
             return m;
         }()},
    };
    for (const auto& c : cases) {
        DrainBackoff backoff;
        const auto start = Clock::now();
        (void)run_passes(backoff, marks_of(1, "p1"), start);
        const auto later = start + 3600s;
        EXPECT_FALSE(backoff.may_try("bx", later, marks_of(1, "p1"))) << c.what;
        EXPECT_TRUE(backoff.may_try("bx", later, c.after)) << c.what;
        // Tried from the start again: the same schedule, not the last wait.
        EXPECT_EQ(run_passes(backoff, c.after, later).drained.size(), 5u) << c.what;
    }
}

TEST(DrainBackoff, ADrainThatTypedOrNothingDueForgetsTheFailures) {
    DrainBackoff backoff;
    const auto start = Clock::now();
    ASSERT_EQ(backoff.typed_nothing("bx", start, marks_of(1, "p1")), std::nullopt);
    EXPECT_FALSE(backoff.may_try("bx", start + 5s, marks_of(1, "p1")));
    // Another endpoint is not held back by it.
    EXPECT_TRUE(backoff.may_try("other", start + 5s, marks_of(1, "p1")));
    backoff.forget("bx");
    EXPECT_FALSE(backoff.failing("bx"));
    EXPECT_TRUE(backoff.may_try("bx", start + 5s, marks_of(1, "p1")));
}

}  // namespace
}  // namespace vyn::daemon
