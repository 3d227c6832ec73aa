/*
 * Checks the trace lines that a stage writes to stderr between roster_wait_begin and its end. The
 * switch belongs to a thread and is off on a new one; a trace takes its state when it begins. A
 * traced stage writes a start line, the lines added to it, and then either its outcome or, when it
 * is destroyed unfinished, an unwound line. The tests read the captured output only after the
 * stages have ended, or that last line would be missing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "vyn/store/roster_wait.hpp"

namespace vyn::store {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Text after the last newline is dropped, so only complete lines count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        out.push_back(text.substr(pos, nl - pos));
    }
    return out;
}

// Runs on a new thread to see the default, whatever earlier tests did to the switch of the main
// thread.
TEST(RosterWait, OffByDefaultAndSilent) {
    std::thread fresh([] {
        EXPECT_FALSE(roster_wait_enabled());
        CaptureStderr();
        {
            auto trace = roster_wait_begin("sqlite.open", "none");
            roster_wait_line(trace, "progress=1");
            roster_wait_finish(trace, "outcome=Ok(())");
            auto unfinished = roster_wait_begin("sqlite.open", "none");
        }
        EXPECT_EQ(GetCapturedStderr(), "");
        // The setter returns the previous state: false on the first call, true on the second.
        EXPECT_FALSE(roster_wait_set_enabled(true));
        EXPECT_TRUE(roster_wait_set_enabled(true));
    });
    fresh.join();
}

TEST(RosterWait, LinesOfAFinishedAndAnUnwoundStage) {
    RosterWaitScope on(true);
    CaptureStderr();
    {
        auto trace = roster_wait_begin("sqlite.open", "none");
        // Gives the elapsed time a lower bound that can be tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        roster_wait_line(trace, "waiting");
        roster_wait_finish(trace, "outcome=Ok(())\nsecond");
    }
    { auto dropped = roster_wait_begin("registry", "sqlite_busy_handler_per_statement"); }
    auto lines = lines_of(GetCapturedStderr());
    // Three lines come from the finished stage, for start, wait and outcome, and two from the
    // dropped one, for start and unwinding.
    ASSERT_EQ(lines.size(), 5u);
    std::string prefix = "ROSTER_WAIT pid=" + std::to_string(::getpid()) + " thread=ThreadId(";
    for (const auto& l : lines)
        EXPECT_TRUE(l.starts_with(prefix)) << l;
    EXPECT_NE(lines[0].find(") stage=sqlite.open elapsed_ms="), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" budget=none outcome=started producer=entered")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" budget=none waiting"));
    EXPECT_TRUE(lines[2].ends_with(" budget=none outcome=Ok(())\\nsecond")) << "one line, break escaped";
    EXPECT_NE(lines[4].find(") stage=registry elapsed_ms="), std::string::npos) << lines[4];
    EXPECT_TRUE(
        lines[4].ends_with(" budget=sqlite_busy_handler_per_statement "
                           "outcome=unwound producer=completion_not_observed"))
        << lines[4];
    auto elapsed = [](const std::string& l) {
        // 11 is the length of "elapsed_ms=", so the number starts right behind it.
        auto at = l.find("elapsed_ms=") + 11;
        return std::stoul(l.substr(at, l.find(' ', at) - at));
    };
    EXPECT_GE(elapsed(lines[1]), 15u) << "counted from the start of the stage";
    EXPECT_GE(elapsed(lines[2]), elapsed(lines[1]));
}

TEST(RosterWait, OnlyTheThreadThatSwitchedItOnTraces) {
    RosterWaitScope on(true);
    CaptureStderr();
    std::thread other([] {
        auto trace = roster_wait_begin("elsewhere", "none");
        roster_wait_finish(trace, "outcome=done");
    });
    other.join();
    auto trace = roster_wait_begin("here", "none");
    roster_wait_set_enabled(false);  // a trace already begun keeps tracing
    roster_wait_finish(trace, "outcome=done");
    roster_wait_set_enabled(true);
    auto lines = lines_of(GetCapturedStderr());
    // Both lines belong to "here": its start, and the outcome written after the switch went off.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines)
        EXPECT_NE(l.find("stage=here"), std::string::npos);
}

TEST(RosterWait, ThreadIdsAreDistinct) {
    auto id_line = [] {
        RosterWaitScope on(true);
        CaptureStderr();
        { auto trace = roster_wait_begin("s", "none"); }
        std::string out = GetCapturedStderr();
        auto at = out.find("ThreadId(");
        return out.substr(at, out.find(')', at) - at);
    };
    std::string mine = id_line(), theirs;
    // Joined before the comparison, which also keeps the two stderr captures from overlapping.
    std::thread([&] { theirs = id_line(); }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine, id_line());
}

}  // namespace
}  // namespace vyn::store
