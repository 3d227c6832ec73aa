/*
 * Drives a directory watch against real files in a temporary directory and compares what each wait
 * returns: a change, the limit reached, a stop request or the directory gone. A watch is opened
 * before the changes it has to report, because it holds what happens between the opening and the
 * wait. Opened by name it also reports removals; opened for arrivals it reports new names and
 * sleeps through removals. Two tests put the wait on a second thread, since something has to
 * happen while it is blocked.
 */
#include "vyn/sys/name_watch.hpp"

#include <fstream>
#include <string>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace vyn::sys {
namespace {

using Change = NameWatch::Change;

TEST(NameWatch, WakesWhenTheNameIsRenamedAwayOrRemovedButNotForOtherNames) {
    testing::TempDir dir;
    std::ofstream(dir / "live.log") << "x";
    auto watch = NameWatch::open(dir.path(), "live.log");
    ASSERT_TRUE(watch.has_value());

    // Events on other names are made ahead of the rename of live.log, so they reach the watch
    // first.
    std::ofstream(dir / "other") << "y";
    std::filesystem::rename(dir / "other", dir / "other.1");
    std::filesystem::rename(dir / "live.log", dir / "live.log.1");
    // An empty stop token cannot be stopped and this wait has no limit, so a lost event would show
    // as a hang here, not as a failed check.
    EXPECT_EQ(watch->wait({}), Change::Changed);

    std::ofstream(dir / "live.log") << "z";
    EXPECT_EQ(watch->wait({}), Change::Changed);  // a new file took the name
    std::filesystem::remove(dir / "live.log");
    EXPECT_EQ(watch->wait({}), Change::Changed);
}

TEST(NameWatch, OneWatchOfSeveralNamesWakesForEachOfThemOnly) {
    testing::TempDir dir;
    auto watch = NameWatch::open(dir.path(), std::vector<std::string>{"subnet.json", "attachment.json"});
    ASSERT_TRUE(watch.has_value());
    // One watch serves both rounds: after reporting the first name it has to be ready for the
    // second.
    for (const char* name : {"subnet.json", "attachment.json"}) {
        std::ofstream(dir / "other") << "y";
        std::filesystem::rename(dir / "other", dir / "other.1");
        std::ofstream(dir / "next.tmp") << "x";
        std::filesystem::rename(dir / "next.tmp", dir / name);  // a store's save: a new file takes the name
        EXPECT_EQ(watch->wait({}), Change::Changed) << name;
    }
}

TEST(NameWatch, AnArrivalsWatchWakesForAnyNewNameButNotForRemovals) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir / "drop");
    std::filesystem::create_directory(dir / "drop.tmp");
    std::ofstream(dir / "drop" / "old.json") << "x";
    // Opened once old.json exists, so that file is no arrival and its removal is the one event in
    // drop before the bounded wait.
    auto watch = NameWatch::open_arrivals(dir / "drop");
    ASSERT_TRUE(watch.has_value());
    std::filesystem::remove(dir / "drop" / "old.json");
    std::ofstream(dir / "drop.tmp" / "staged.json") << "x";  // written beside, not in it
    EXPECT_EQ(watch->wait_for({}, std::chrono::milliseconds(100)), Change::TimedOut);

    // A rename into drop counts as an arrival, though no file is created there.
    std::filesystem::rename(dir / "drop.tmp" / "staged.json", dir / "drop" / "1-2-3.json");
    EXPECT_EQ(watch->wait_for({}, std::chrono::seconds(30)), Change::Changed);
    std::ofstream(dir / "drop" / "any other name") << "y";
    EXPECT_EQ(watch->wait_for({}, std::chrono::seconds(30)), Change::Changed);
}

// The waiting thread's own count of the times it went to sleep.
long voluntary_switches() {
    // thread-self is the calling thread, so the count must be read on the thread that waits.
    // Matching at position 0 passes over the nonvoluntary line; a count of 12 comes back as 12,
    // and -1 means no such line.
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// A trigger's watcher beside files that come and go all the time (a
// heartbeat's atomic writes): removals, of any name and of its own, wake it
// not at all; its name's arrival ends the wait.
TEST(NameWatch, AnArrivalWatchOfANameSleepsThroughRemovalsAndWakesWhenTheNameArrives) {
    testing::TempDir dir;
    constexpr int removals = 20;
    // Created before the watch opens, so their removals are what it can see of them.
    for (int i = 0; i < removals; ++i) std::ofstream(dir / ("tmp." + std::to_string(i))) << "x";
    std::ofstream(dir / "flip") << "";
    auto watch = NameWatch::open_arrival(dir.path(), "flip");
    ASSERT_TRUE(watch.has_value());
    std::promise<void> waiting;
    auto waited = std::async(std::launch::async, [&] {
        const long before = voluntary_switches();
        waiting.set_value();
        const auto change = watch->wait_for({}, std::chrono::seconds(30));
        return std::pair{change, voluntary_switches() - before};
    });
    waiting.get_future().wait();
    // The promise says the thread is about to wait, not that it sleeps yet; the pause gives it
    // time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::filesystem::remove(dir / "flip");
    for (int i = 0; i < removals; ++i) {
        std::filesystem::remove(dir / ("tmp." + std::to_string(i)));
        // The gaps keep the removals from arriving as one batch: a watch that woke for each would
        // go back to sleep about 20 times.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    std::ofstream(dir / "flip") << "";
    auto [change, slept] = waited.get();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(*change, Change::Changed);
    // Leaves room for a few sleeps of other causes, yet stays far below the 20 removals.
    EXPECT_LE(slept, 4) << "woken by removals";
}

TEST(NameWatch, ABoundedWaitEndsAtItsLimitUnlessTheNameChangesFirst) {
    testing::TempDir dir;
    auto watch = NameWatch::open(dir.path(), "flip");
    ASSERT_TRUE(watch.has_value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(watch->wait_for({}, std::chrono::milliseconds(100)), Change::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    // A change made before the wait is not lost: the watch holds it.
    std::ofstream(dir / "flip") << "";
    EXPECT_EQ(watch->wait_for({}, std::chrono::seconds(30)), Change::Changed);
}

TEST(NameWatch, EndsOnStopAndWhenTheDirectoryGoes) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir / "logs");
    auto watch = NameWatch::open(dir / "logs", "live.log");
    ASSERT_TRUE(watch.has_value());
    std::stop_source stop;
    auto waited = std::async(std::launch::async, [&] { return watch->wait(stop.get_token()); });
    // The timeout shows a blocked wait, so Stopped below comes from the request and not from an
    // event.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    stop.request_stop();
    EXPECT_EQ(waited.get(), Change::Stopped);

    // The watch is still usable after a stopped wait. Moving the directory away counts as Gone,
    // although it lives on under another name.
    std::filesystem::rename(dir / "logs", dir / "logs.old");
    EXPECT_EQ(watch->wait({}), Change::Gone);
    EXPECT_FALSE(NameWatch::open(dir / "missing", "x").has_value());
}

}  // namespace
}  // namespace vyn::sys
