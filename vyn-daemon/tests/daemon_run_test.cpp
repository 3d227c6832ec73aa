// The pure and file-level pieces of the daemon's start-up: the documentation
// port rule, the stale git lock sweep and the census line. The run itself is
// exercised end to end by the command line's tests, which start a real daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyn/daemon/daemon_run.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(DaemonRun, DocsPortRule) {
    struct Case {
        std::optional<std::uint16_t> configured;
        std::optional<std::string> env;
        bool ephemeral;
        std::uint16_t want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, 5474},
        {8080, std::nullopt, false, 8080},
        {8080, " 9090\n", false, 9090},  // trimmed
        {8080, "0", false, 8080},        // 0 counts as unset
        {std::nullopt, "abc", false, 5474},
        {std::nullopt, "70000", false, 5474},  // out of range
        {std::nullopt, "+80", false, 5474},
        {8080, "9090", true, 0},  // the ephemeral switch wins
    };
    for (const auto& c : cases)
        EXPECT_EQ(docs_port_resolve(c.configured, proto::number_from(proto::tunable("VYN_DOCS_PORT"), c.env),
                                    c.ephemeral),
                  c.want)
            << c.env.value_or("(unset)");
}

TEST(DaemonRun, SweepRemovesOnlyStaleGitLocks) {
    TempDir dir;
    const fs::path repo = dir.path / ".seed.git";
    auto make = [](const fs::path& p, bool stale) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        if (stale) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    };
    make(repo / "index.lock", true);
    make(repo / "HEAD.lock", false);  // fresh: a git command may still hold it
    make(repo / "refs/heads/main.lock", true);
    make(repo / "worktrees/wt1/index.lock", true);
    make(repo / "objects/ab/cdef.lock", true);  // not where git locks live
    make(repo / "config", true);                // not a lock
    auto removed = sweep_stale_git_locks(repo, std::chrono::seconds(60));
    std::vector<fs::path> want{repo / "index.lock", repo / "refs/heads/main.lock",
                               repo / "worktrees/wt1/index.lock"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    EXPECT_TRUE(fs::exists(repo / "HEAD.lock"));
    EXPECT_TRUE(fs::exists(repo / "config"));
    EXPECT_TRUE(sweep_stale_git_locks(dir.path / "absent.git", std::chrono::seconds(60)).empty());
}

// Only a daemon's own hold of the guard reads as held: a stop waiting for the
// daemon's end holds the lock shared for a moment, and a second stop's look
// must not take that for a daemon still running (it would say "busy").
TEST(DaemonRun, TheGuardReadsHeldOnlyWhileADaemonHoldsIt) {
    TempDir home;
    const fs::path lock = daemon_instance_lock_path_in(home.path);
    EXPECT_FALSE(daemon_instance_guard_held(home.path)) << "no lock file";
    {
        auto daemon = sys::FileLock::try_acquire(lock);
        ASSERT_TRUE(daemon);
        EXPECT_TRUE(daemon_instance_guard_held(home.path)) << "the daemon's hold";
        EXPECT_FALSE(daemon_instance_guard_wait_released(home.path, std::chrono::milliseconds(50)));
    }
    EXPECT_FALSE(daemon_instance_guard_held(home.path)) << "the daemon gone, the file left";
    auto waiter = sys::FileLock::acquire_shared(lock);
    ASSERT_TRUE(waiter);
    EXPECT_FALSE(daemon_instance_guard_held(home.path)) << "another command waiting for the end";
    EXPECT_TRUE(daemon_instance_guard_wait_released(home.path, std::chrono::milliseconds(1000)));
}

TEST(DaemonRun, CensusLine) {
    TempDir home;
    // A home without an endpoint tree has nothing to classify.
    EXPECT_EQ(
        perch_census_line(home.path),
        "PERCH_CENSUS: 0 perch dir(s) — 0 occupied, 0 reapable, 0 refused (spool), 0 refused (empty); report "
        "only, nothing removed (see: vyn endpoint gc)");
    fs::create_directories(home.path / "qavery" / "alpha");
    auto line = perch_census_line(home.path);
    EXPECT_TRUE(line.starts_with("PERCH_CENSUS: 1 perch dir(s) — ")) << line;
    EXPECT_TRUE(fs::exists(home.path / "qavery" / "alpha"));  // report only
}

}  // namespace
}  // namespace vyn::daemon
