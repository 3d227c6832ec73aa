/*
 * Exercises two file locks: one per worktree, with a bounded wait, and one per home that guards
 * spawning. The worktree lock's file name is derived from the worktree's path, so the tests first
 * pin which spellings share a key, then how the wait is configured, then contention between
 * holders in one process. The spawn lock is tested across a fork. In both cases the lock file
 * stays on disk after release, so its presence does not mean that the lock is held.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "store_test_support.hpp"
#include "vyn/store/lock_file.hpp"

namespace vyn::store {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

TEST(WorktreeLock, PathKeysOnTheCanonicalLowerCasedWorktree) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "Repo" / "sub");
    Path base = tmp / "base";
    Path p = worktree_lock_path(base, tmp / "Repo");
    EXPECT_EQ(p.parent_path(), base / "vyn-wt-locks");
    std::string name = p.filename().string();
    // Sixteen hex digits and the five characters of ".lock" make 21, so the first character that
    // is not a hex digit is the dot at index 16.
    ASSERT_EQ(name.size(), 21u);
    EXPECT_TRUE(name.ends_with(".lock"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);

    // Another spelling of the same existing directory: relative, with "..", through a link.
    std::filesystem::create_directory_symlink(tmp / "Repo", tmp / "alias");
    EXPECT_EQ(worktree_lock_path(base, tmp / "Repo" / "sub" / ".."), p);
    EXPECT_EQ(worktree_lock_path(base, tmp / "alias"), p);
    {
        // The working directory belongs to the whole process, so it is put back before the
        // temporary folder goes away.
        auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(tmp.path());
        EXPECT_EQ(worktree_lock_path(base, "Repo"), p);
        std::filesystem::current_path(cwd);
    }
    // Paths that do not exist are keyed as given, lower-cased (fully: Σ at the end is ς).
    EXPECT_EQ(worktree_lock_path(base, "/No/Such/TREE"), worktree_lock_path(base, "/no/such/tree"));
    // Lower-casing looks at the whole word: the last Σ becomes ς, which matches the first spelling
    // and not the one ending in σ. Mapping each letter alone would swap the two results.
    EXPECT_EQ(worktree_lock_path(base, "/no/ΟΔΟΣ"), worktree_lock_path(base, "/no/οδος"));
    EXPECT_NE(worktree_lock_path(base, "/no/ΟΔΟΣ"), worktree_lock_path(base, "/no/οδοσ"));
    EXPECT_NE(worktree_lock_path(base, "/no/such/tree"), worktree_lock_path(base, "/no/such/tree2"));
}

// Spaces around the number and a plus sign are accepted, and 0 is a real setting that means no
// waiting. Unset, non-numeric and negative values all give the default of 10000 ms.
TEST(WorktreeLock, WaitSettingFromTheEnvironment) {
    std::pair<std::optional<std::string>, long> cases[] = {
        {std::nullopt, 10000}, {" 1500 ", 1500}, {"0", 0}, {"word", 10000}, {"-5", 10000}, {"+7", 7},
    };
    for (const auto& [value, ms] : cases) {
        EnvGuard env;
        value ? env.set("VYN_TEST_WT_LOCK_WAIT_MS", *value) : env.unset("VYN_TEST_WT_LOCK_WAIT_MS");
        EXPECT_EQ(worktree_lock_wait_setting().count(), ms) << value.value_or("<unset>");
    }
}

// The second attempt comes from the same process, so the lock must exclude other holders there
// too. A lock owned by the process as a whole, as POSIX record locks are, would not do that by
// itself.
TEST(WorktreeLock, ContendsInProcessAndTimesOutWithTheExactText) {
    TempDir tmp;
    Path base = tmp / "base";
    auto held = worktree_lock_acquire(base, "/some/tree", 0ms);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(base / "vyn-wt-locks"));

    auto second = worktree_lock_acquire(base, "/some/tree", 0ms);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(std::errc::timed_out));
    // The elapsed figure is whatever the clock saw (0ms unless the machine is loaded).
    const std::string text = second.error().text();
    const std::string head = "WORKTREE_LOCK_TIMEOUT: " + held->path.string() + " not acquired after ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(text.ends_with("ms (bound 0ms) for worktree /some/tree")) << text;

    EnvGuard env;
    // worktree_lock takes its bound from this variable, where worktree_lock_acquire is handed one.
    env.set("VYN_TEST_WT_LOCK_WAIT_MS", "60");
    auto t0 = std::chrono::steady_clock::now();
    auto bounded = worktree_lock(base, "/some/tree");
    ASSERT_FALSE(bounded);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
    EXPECT_NE(bounded.error().text().find("ms (bound 60ms) for worktree /some/tree"), std::string::npos);

    EXPECT_TRUE(worktree_lock_acquire(base, "/other/tree", 0ms)) << "another worktree never contends";
    // The path is copied before the lock is moved out. The moved-to object dies at the end of the
    // next block, and that releases the lock.
    Path lock_file = held->path;
    { auto released = std::move(*held); }
    EXPECT_TRUE(worktree_lock_acquire(base, "/some/tree", 0ms));
    EXPECT_TRUE(std::filesystem::exists(lock_file));
}

TEST(WorktreeLock, WaiterGetsAReleasedLockBeforeItsBound) {
    TempDir tmp;
    auto held = worktree_lock_acquire(tmp.path(), "/t", 0ms);
    ASSERT_TRUE(held);
    std::chrono::steady_clock::time_point released_at;
    std::thread holder([&] {
        std::this_thread::sleep_for(100ms);
        released_at = std::chrono::steady_clock::now();
        // The lock is released when drop goes out of scope, just after the time was noted, so
        // released_at is never later than the release itself.
        auto drop = std::move(*held);
    });
    auto waited = worktree_lock_acquire(tmp.path(), "/t", 10s);
    auto got_at = std::chrono::steady_clock::now();
    // Joining comes before the assertion, since leaving the test with a joinable thread would end
    // the program. It also makes released_at readable here without a race.
    holder.join();
    ASSERT_TRUE(waited) << waited.error().text();
    // Taken when released, not when the 10 s bound ran out.
    EXPECT_LT(got_at - released_at, 5s);
}

TEST(SpawnLock, SecondProcessWaitsForTheFirstHolder) {
    TempDir tmp;
    Path home = tmp / "fresh" / "home";
    // The pipe carries one byte once the child has tried the lock, so the parent does not start
    // its own attempt too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so no destructors run in it: its copy of tmp does not delete
    // the folder under the parent, and the lock is let go by the process ending.
    if (child == 0) {
        auto held = spawn_lock_acquire_in(home);
        char c = held ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::usleep(150 * 1000);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(testing::mode_of(home), 0700u);
    auto t0 = std::chrono::steady_clock::now();
    auto mine = spawn_lock_acquire_in(home);
    EXPECT_TRUE(mine);
    // The child sleeps 150 ms after reporting; asking for only 50 allows for a parent that starts
    // its clock late.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms) << "waited for the child to let go";
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(std::filesystem::exists(home / "daemon-spawn.lock"));
}

}  // namespace
}  // namespace vyn::store
