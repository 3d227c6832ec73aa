/*
 * Checks when the directories of workers nested under a parent endpoint are removed, judging by
 * state, age, readiness marker and pending mail. The fixture writes a worker's directory and then
 * runs a reaping pass against a fixed clock, and the tests compare the returned names with what is
 * left on disk. The later tests set removal against senders, one with the spool already open and
 * one in another process, to show that no message reported as accepted is lost.
 */
#include "vyn/store/worker_reap.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::store::worker_reap_test {
namespace {

using testing::TempDir;

// A fixed time makes ages exact, so a limit can be tested one second to either side however slowly
// the test runs.
constexpr std::uint64_t now = 2'000'000'000;

class Reap : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, so this has to stay ahead of the two
    // paths built from it.
    TempDir tmp;
    Path root = tmp.path();
    Path nested = root / "boss" / "nested";

    // Readiness is a file named "ready" beside the worker's info. The write is checked with EXPECT
    // because the fatal ASSERT form cannot be used in a function that returns a value.
    Path worker(const std::string& id, const std::string& started, bool ready = false,
                const std::string& state = "worker") {
        auto dir = nested / id;
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(info_write_locked(dir, info_json_new(id, started, 1, "", state)));
        if (ready) std::ofstream(dir / "ready").put('\n');
        return dir;
    }
    static std::string ago(std::uint64_t secs) { return std::to_string(now - secs); }
    // A max_age of 0 sets no age limit: a ready worker 600 s old stays under an online parent.
    std::vector<std::string> reap(bool online, std::uint64_t max_age = 0) {
        return reap_nested_workers(root, "boss", online, max_age, now);
    }
};

TEST_F(Reap, MissingNestedDirectoryGivesNothing) {
    EXPECT_TRUE(reap(true).empty());
}

TEST_F(Reap, ParentOnlineKeepsListenersAndMailHolders) {
    // All three are equally old. The first is kept by its readiness marker, the second by its one
    // pending message, and the third has neither.
    worker("boss-w1", ago(600), true);
    auto mail = worker("boss-w2", ago(600));
    ASSERT_TRUE(spool_enqueue(mail, "x", "hello"));
    worker("boss-w3", ago(600));
    EXPECT_EQ(reap(true), std::vector<std::string>{"boss-w3"});
    EXPECT_TRUE(std::filesystem::exists(nested / "boss-w1"));
    EXPECT_TRUE(std::filesystem::exists(nested / "boss-w2"));
    EXPECT_FALSE(std::filesystem::exists(nested / "boss-w3"));
    EXPECT_EQ(*spool_count_pending(mail), 1u);
}

// Past the limit, readiness no longer protects: 90,000 s exceeds 86,400 s. Under an offline parent
// the bound is inclusive, so 59 s stays and 60 s goes. A start that is not a number gives no age;
// such a worker goes when the parent is offline, even if ready, but a ready one stays when it is
// online. A start 100 s ahead must not wrap in unsigned subtraction, which would make the worker
// look ancient.
TEST_F(Reap, AgeRules) {
    struct Case {
        const char* name;
        std::string started;
        bool ready, online;
        std::uint64_t max_age;
        bool removed;
    } cases[] = {
        {"stale ready worker", ago(90'000), true, true, 86'400, true},
        {"offline 59 s", ago(59), false, false, 0, false},
        {"offline 60 s", ago(60), false, false, 0, true},
        {"offline, started not a number", "2026-01-01T00:00:00Z", true, false, 0, true},
        {"online, started not a number, ready", "2026-01-01T00:00:00Z", true, true, 86'400, false},
        // A starting worker has not written its readiness marker yet.
        {"online, young, not ready", ago(5), false, true, 0, false},
        {"started in the future counts as age 0", std::to_string(now + 100), false, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        worker("boss-w7", c.started, c.ready);
        auto removed = reap(c.online, c.max_age);
        EXPECT_EQ(removed.size(), c.removed ? 1u : 0u);
        // The next case reuses the same id, so a worker that was kept has to be cleared away.
        std::filesystem::remove_all(nested);
    }
}

TEST_F(Reap, OtherStatesAndLinksAreNeverTouched) {
    // Old, not ready and under an offline parent, this one is kept by its state alone.
    worker("boss-w1", ago(600), false, "ready_agent");
    TempDir outside;
    std::ofstream(outside / "keep").put('x');
    // Following the link would delete files outside the nested directory, which the "keep" file
    // would reveal.
    std::filesystem::create_directory_symlink(outside.path(), nested / "boss-w2");
    EXPECT_TRUE(reap(false).empty());
    EXPECT_TRUE(std::filesystem::exists(nested / "boss-w1"));
    EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
}

TEST_F(Reap, UncountableSpoolKeepsTheWorker) {
    auto dir = worker("boss-w1", ago(600));
    // Counting pending mail fails on this file. A failed count must not be taken for zero, because
    // the spool might hold messages; without the file this worker would be removed.
    std::ofstream(dir / "spool.db") << "this is not a database, and it is long enough to be read as one.....";
    EXPECT_TRUE(reap(true).empty());
    EXPECT_TRUE(std::filesystem::exists(dir));
}

TEST_F(Reap, RemovedWorkerIsNotBroughtBackByALateSender) {
    auto dir = worker("boss-w1", ago(600));
    auto early = spool_open(dir);  // a sender that opened the spool before the removal
    ASSERT_TRUE(early.has_value());
    ASSERT_EQ(reap(true), std::vector<std::string>{"boss-w1"});

    SpoolNewMessage m{"x", "late", std::string(window_default), std::string(channel_any), 1, false};
    auto into_old = spool_insert(*early, m);
    EXPECT_FALSE(into_old.has_value()) << "an insert into the removed file would be lost";
    // Sending afresh must report the missing directory rather than create it again, or the removed
    // worker would reappear with mail that nobody reads.
    auto fresh = spool_enqueue(dir, "x", "later");
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().message, fmt::format("endpoint directory was removed: {}", dir.string()));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A reaper pass after pass against a process that keeps sending to the worker:
// every enqueue that reported success must still be in the worker's spool.
TEST_F(Reap, ReaperRacingASenderLosesNoAcknowledgedMessage) {
    // The pause between passes grows from 0 to 800 microseconds, so the rounds spread the passes
    // differently over the sending.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto dir = worker("boss-w1", ago(600));
        auto acked = tmp / "acked";
        pid_t pid = ::fork();
        // The child leaves through _exit so that it does not run the fixture's cleanup on the
        // directory it shares with the parent. That also skips the stream's destructor, so each
        // acknowledgement is flushed as it is written.
        if (pid == 0) {
            std::ofstream out(acked);
            for (int i = 0; i < 40; ++i)
                if (spool_enqueue(dir, "x", fmt::format("m{}", i))) out << i << '\n' << std::flush;
            _exit(0);
        }
        std::vector<std::string> removed;
        for (int i = 0; i < 40 && removed.empty(); ++i) {
            removed = reap(true);
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        }
        // The child must have finished before its lines are counted, or the count could still
        // grow.
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::size_t acknowledged = 0;
        std::ifstream in(acked);
        for (std::string line; std::getline(in, line);)
            ++acknowledged;
        // A single pending message is enough to keep a worker while the parent is online. So a
        // surviving spool holds exactly the acknowledged messages, and a removed one can have had
        // none.
        if (std::filesystem::exists(dir)) {
            EXPECT_EQ(*spool_count_pending(dir), acknowledged);
        } else {
            EXPECT_EQ(acknowledged, 0u);
        }
        std::filesystem::remove_all(nested);
        std::filesystem::remove(acked);
    }
}

// Zero stays zero, while other limits below an hour are raised to 3600 s and larger ones pass
// unchanged.
TEST(ReapAgeFloor, RaisesSmallLimits) {
    EXPECT_EQ(reap_age_floor(0), 0u);
    EXPECT_EQ(reap_age_floor(1), 3600u);
    EXPECT_EQ(reap_age_floor(3600), 3600u);
    EXPECT_EQ(reap_age_floor(7200), 7200u);
    // A time 3 s before the epoch gives 0 instead of wrapping to a huge unsigned number.
    EXPECT_EQ(unix_secs_at(std::chrono::system_clock::time_point{} - std::chrono::seconds(3)), 0u);
}

}  // namespace
}  // namespace vyn::store::worker_reap_test
