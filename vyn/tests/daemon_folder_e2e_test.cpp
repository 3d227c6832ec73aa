// The folders the daemon and what it starts work in, through the built binary
// on a fresh home and a real daemon started from a folder that is then
// removed (a clone deleted after the quick start): the daemon, its brain and
// the sessions' translation programs work from the home, and a hosted
// session from its endpoint's own folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::daemon_folder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::eventually;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

// The folder a process works in, as the kernel names it (" (deleted)" once removed).
std::string cwd_of(sys::Pid pid) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    return ec ? std::string("unreadable: " + ec.message()) : target.string();
}

// Runs the binary from `dir`, as a person in that folder would.
Run run_vyn_from(const fs::path& dir, const std::vector<std::string>& args) {
    const fs::path here = fs::current_path();
    fs::current_path(dir);
    auto run = run_vyn(args);
    fs::current_path(here);
    return run;
}

TEST(DaemonFolder, TheDaemonAndWhatItStartsDoNotSitInTheFolderItWasStartedFrom) {
    BinaryHome h;
    h.keep_access_policy();
    ASSERT_EQ(run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"}).exit_code, 0);
    const fs::path clone = h.file("clone");
    const fs::path work = h.file("work");
    fs::create_directories(clone);
    fs::create_directories(work);
    const fs::path home = fs::canonical(h.home());

    ASSERT_EQ(run_vyn_from(clone, {"node", "start"}).exit_code, 0);
    ASSERT_EQ(run_vyn_from(clone, {"endpoint", "create", "e6", "--adapter", "bash", "--cwd", work.string()}).exit_code,
              0);
    auto started = run_vyn_from(clone, {"endpoint", "start", "e6"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(started.err, m, std::regex("pid=(\\d+)"))) << started.err;
    const auto session = static_cast<sys::Pid>(std::stoul(m[1]));
    fs::remove_all(clone);

    const auto daemon = h.daemon_pid();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(cwd_of(*daemon), home.string());
    ASSERT_TRUE(eventually([&] { return brain_pid_of(h.home()).has_value(); }, 30s));
    EXPECT_EQ(cwd_of(*brain_pid_of(h.home())), home.string());
    // The session's translation program: the daemon's child running the adapter's `translate`.
    std::optional<sys::Pid> translate;
    ASSERT_TRUE(eventually(
        [&] {
            for (auto [pid, parent] : sys::process_snapshot())
                if (parent == *daemon && sys::process_exe_name(pid).value_or("") == "translate") translate = pid;
            return translate.has_value();
        },
        20s));
    EXPECT_EQ(cwd_of(*translate), home.string());
    EXPECT_EQ(cwd_of(session), fs::canonical(work).string());
}

}  // namespace
}  // namespace vyn::test::daemon_folder
