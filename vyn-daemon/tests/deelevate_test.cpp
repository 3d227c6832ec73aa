/*
 * Checks the hand-over from an elevated process to one run as the user who elevated, from pure
 * list handling up to a real spawn. The first two tests need no privilege: one merges overrides
 * into an environment block, the other picks which overrides a child gets. The last spawns a real
 * process and reads its identity and environment back from /proc, which needs root; without root
 * it checks the refusal and skips.
 */
#include "vyn/daemon/deelevate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include "vyn/testing/fixtures.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace vyn;
using namespace vyn::daemon;
using namespace std::chrono_literals;

namespace {

using vyn::test_support::eventually;
using vyn::test_support::read_file;
using vyn::test_support::ScopedEnv;
using vyn::test_support::TempDir;

std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Entries in /proc environ end with a NUL, so the split is on that and a value may hold spaces or
// newlines. An unreadable or still empty file gives an empty list, which the spawn test polls on.
std::vector<std::string> environ_of(sys::Pid pid) {
    std::vector<std::string> entries;
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::stringstream ss(raw);
    std::string entry;
    while (std::getline(ss, entry, '\0'))
        entries.push_back(entry);
    return entries;
}

}  // namespace

// Names match without regard to case, so vyn_home and Vyn_Home both go and a single VYN_HOME is
// appended last. The entry that begins with an equals sign must survive in place.
TEST(Deelevate, MergeReplacesEveryCaseOfTheNameAtTheEnd) {
    std::vector<std::string> block = {"=C:=C:\\", "vyn_home=/old", "PATH=/bin", "Vyn_Home=/older", "HOME=/h"};
    auto merged = merge_environment_block(block, {{"VYN_HOME", "/new"}});
    EXPECT_EQ(merged, (std::vector<std::string>{"=C:=C:\\", "PATH=/bin", "HOME=/h", "VYN_HOME=/new"}));
    EXPECT_EQ(merge_environment_block(block, {}), block);
}

TEST(Deelevate, OnlyAUsableHomeIsHandedOn) {
    {
        ScopedEnv home("VYN_HOME", nullptr);
        EXPECT_TRUE(env_overrides_for_child().empty());
    }
    {
        ScopedEnv home("VYN_HOME", "");
        EXPECT_TRUE(env_overrides_for_child().empty());
    }
    {
        // The byte 0xff can never occur in UTF-8, so this value is dropped just as an unset or
        // empty one is.
        ScopedEnv home("VYN_HOME", "/tmp/bad\xff");
        EXPECT_TRUE(env_overrides_for_child().empty());
    }
    ScopedEnv home("VYN_HOME", "/srv/vyn home");
    EXPECT_EQ(env_overrides_for_child(), (std::vector<runtime::EnvPair>{{"VYN_HOME", "/srv/vyn home"}}));
}

TEST(Deelevate, SpawnsAsTheUserWhoElevated) {
    if (!process_is_elevated()) {
        EXPECT_FALSE(deelevation_available());
        EXPECT_EQ(spawn_deelevated("/bin/sleep", {"30"}).kind, DeelevatedSpawn::Kind::NothingToDo);
        GTEST_SKIP() << "the rest needs root";
    }
    // Cleared so that SUDO_UID alone decides the outcome in the cases below.
    ScopedEnv pkexec("PKEXEC_UID", nullptr);
    ScopedEnv secret("VYN_API_TOKEN", "secret-token");
    ScopedEnv home("VYN_HOME", "/tmp/vyn-deelevate-home");
    {
        ScopedEnv sudo("SUDO_UID", nullptr);
        EXPECT_FALSE(deelevation_available());
        EXPECT_EQ(spawn_deelevated("/bin/sleep", {"30"}).kind, DeelevatedSpawn::Kind::NothingToDo);
    }
    {
        ScopedEnv sudo("SUDO_UID", "3999999");
        auto outcome = spawn_deelevated("/bin/sleep", {"30"});
        EXPECT_EQ(outcome.kind, DeelevatedSpawn::Kind::Error);
        EXPECT_FALSE(outcome.error.empty());
    }
    ScopedEnv sudo("SUDO_UID", "65534");
    EXPECT_TRUE(deelevation_available());
    auto outcome = spawn_deelevated("/bin/sleep", {"30"});
    ASSERT_EQ(outcome.kind, DeelevatedSpawn::Kind::Started) << outcome.error;
    std::string status = read_file("/proc/" + std::to_string(outcome.pid) + "/status");
    // The four numbers are the real, effective, saved and filesystem uids; a saved uid left at 0
    // would let the child regain root.
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    // The spawn returns once the exec is past its point of no return; the
    // kernel fills the new image's environment a moment later.
    std::vector<std::string> env;
    EXPECT_TRUE(eventually([&] { return !(env = environ_of(outcome.pid)).empty(); }, 5s));
    EXPECT_NE(std::find(env.begin(), env.end(), "VYN_HOME=/tmp/vyn-deelevate-home"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "USER=nobody"), env.end());
    for (const auto& entry : env)
        EXPECT_EQ(entry.find("VYN_API_TOKEN"), std::string::npos);
    sys::terminate_process(outcome.pid);
}
