#include "vyn/sys/spawn_fed.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "vyn/testing/fixtures.hpp"

namespace spawn_fed_test {

using namespace vyn::sys;
using namespace std::chrono_literals;
using vyn::test_support::eventually;
using vyn::test_support::read_file;
using vyn::test_support::TempDir;

SpawnSpec shell(const std::string& script) {
    SpawnSpec launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", script};
    launch.group = SpawnGroup::NewSession;
    return launch;
}

TEST(SpawnFed, TheWholeTextReachesAReaderAndAnEarlyCloseIsNoFailure) {
    TempDir dir;
    const auto out = dir.path / "got";
    // Larger than a pipe holds: the feed waits for the reader between writes.
    const std::string text(300'000, 'q');
    auto fed = spawn_fed(
        shell("cat > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'"),
        text, 10s);
    ASSERT_TRUE(fed);
    EXPECT_EQ(*fed, FedStart::Fed);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, 10s));
    EXPECT_EQ(read_file(out), text);

    // A process that ends without reading has taken what it wanted.
    auto closed = spawn_fed(shell("exit 0"), text, 10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, FedStart::Fed);
}

TEST(SpawnFed, AProcessThatDoesNotReadInTimeIsKilledAndAMissingOneIsAnError) {
    TempDir dir;
    const auto pid_file = dir.path / "pid";
    auto fed = spawn_fed(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 60"),
                         std::string(1 << 20, 'x'), 1s);
    ASSERT_TRUE(fed);
    EXPECT_EQ(*fed, FedStart::TimedOut);
    if (std::filesystem::exists(pid_file) && !read_file(pid_file).empty()) {
        const pid_t pid = std::stoi(read_file(pid_file));
        EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s));
    }
    SpawnSpec missing;
    missing.program = (dir.path / "no-such-program").string();
    EXPECT_FALSE(spawn_fed(missing, "x", 1s));
}

}  // namespace spawn_fed_test
