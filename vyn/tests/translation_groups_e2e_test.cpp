// What the daemon starts for a session ends with it, through the built binary
// on a fresh home and real daemons: copies of the shipped bash adapter whose
// translation program is a `sleep` (exec'd, or forked beside the shipped
// program) leave nothing running after `vyn node stop --force`, nor after the
// daemon is killed and a new one starts; and a translation program that ends
// by itself is reaped then, not at its endpoint's next message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::translation_groups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eventually;
using test_support::read_file;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

// A `sleep` whose argument no other test's process has: this test's pid and a count.
std::string unique_sleep(int n) {
    return fmt::format("{}.{}{}", 100000 + n, ::getpid(), n);
}

// Every running process (zombies left out) whose arguments are `sleep <tag>`.
std::vector<sys::Pid> sleeps_of(const std::string& tag) {
    std::vector<sys::Pid> found;
    for (auto [pid, parent] : sys::process_snapshot()) {
        auto args = sys::process_arguments(pid);
        if (args && args->size() == 2 && fs::path((*args)[0]).filename() == "sleep" && (*args)[1] == tag &&
            !sys::proc_is_gone(pid))
            found.push_back(pid);
    }
    return found;
}

class GroupsHome : public BinaryHome {
  public:
    GroupsHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
    }
    ~GroupsHome() {
        (void)run_vyn({"node", "stop", "--force"});
        for (const auto& tag : tags_)
            for (auto pid : sleeps_of(tag))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // A copy of the shipped bash adapter under `name` whose translation program is `script`.
    void bash_copy(const std::string& name, const std::string& script) {
        const fs::path shipped = home() / "adapters" / "_shipped" / "bash";
        const fs::path copy = file(name);
        fs::copy(shipped, copy, fs::copy_options::recursive);
        std::string manifest = read_file(copy / "manifest.toml");
        const auto at = manifest.find("name = \"bash\"");
        ASSERT_NE(at, std::string::npos) << manifest;
        manifest.replace(at, 13, fmt::format("name = \"{}\"", name));
        std::ofstream(copy / "manifest.toml", std::ios::trunc) << manifest;
        fs::rename(copy / "translate", copy / "shipped-translate");
        write_executable(copy / "translate", script);
        auto added = run_vyn({"adapter", "add", copy.string()});
        ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    // The two copies the fault was met with, each hosted by a started endpoint
    // of its own: their sleeps, each by its id and start stamp (a restart may
    // resume the sessions, whose new programs start new sleeps of the same tag).
    std::vector<std::pair<sys::Pid, std::uint64_t>> two_programs_running() {
        const std::string exec_tag = unique_sleep(1), fork_tag = unique_sleep(2);
        tags_ = {exec_tag, fork_tag};
        bash_copy("bashexec", fmt::format("#!/bin/sh\nexec sleep {}\n", exec_tag));
        bash_copy("bashfork", fmt::format("#!/bin/sh\nsleep {} &\nexec \"$(dirname \"$0\")/shipped-translate\" \"$@\"\n",
                                          fork_tag));
        EXPECT_EQ(start_node().exit_code, 0);
        for (const auto& [id, adapter] : {std::pair<std::string, std::string>{"ex", "bashexec"}, {"fk", "bashfork"}}) {
            EXPECT_EQ(run_vyn({"endpoint", "create", id, "--adapter", adapter}).exit_code, 0);
            auto started = run_vyn({"endpoint", "start", id});
            EXPECT_THAT(started.err, HasSubstr("ENDPOINT_RUN:" + id)) << started.err;
        }
        std::vector<std::pair<sys::Pid, std::uint64_t>> running;
        for (const auto& tag : tags_) {
            EXPECT_TRUE(eventually([&] { return sleeps_of(tag).size() == 1; }, 20s)) << tag;
            for (auto pid : sleeps_of(tag))
                if (auto stamp = sys::process_start_stamp(pid)) running.emplace_back(pid, *stamp);
        }
        EXPECT_EQ(running.size(), 2u);
        return running;
    }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
    // A sleep of the test's own, killed at the end whatever happened.
    void track(const std::string& tag) { tags_.push_back(tag); }

  private:
    std::vector<std::string> tags_;
};

bool gone(const std::pair<sys::Pid, std::uint64_t>& process) {
    return sys::process_liveness(process.first, process.second) == sys::ProcessLiveness::Gone;
}

TEST(TranslationGroups, NothingStartedForASessionOutlivesTheDaemonsStop) {
    GroupsHome h;
    const auto sleeps = h.two_programs_running();
    auto stopped = run_vyn({"node", "stop", "--force"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    ASSERT_THAT(stopped.err, HasSubstr("DAEMON_STOPPED"));
    for (const auto& sleep : sleeps)
        EXPECT_TRUE(eventually([&] { return gone(sleep); }, 2s)) << "sleep " << sleep.first << " outlived the stop";
    EXPECT_TRUE(fs::is_empty(h.home() / "daemon-groups")) << "a group stopped with the daemon is still recorded";
}

TEST(TranslationGroups, ADaemonThatStartsAfterACrashEndsWhatTheLastOneLeft) {
    GroupsHome h;
    const auto sleeps = h.two_programs_running();
    const auto daemon = h.daemon_pid();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(::kill(static_cast<pid_t>(*daemon), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return sys::proc_is_gone(*daemon); }, 10s));
    // The killed daemon could end nothing: both are still there for the next one.
    for (const auto& sleep : sleeps)
        ASSERT_FALSE(gone(sleep)) << sleep.first;
    auto started = start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    for (const auto& sleep : sleeps)
        EXPECT_TRUE(eventually([&] { return gone(sleep); }, 5s)) << "sleep " << sleep.first << " outlived its daemon";
    EXPECT_THAT(h.log(), HasSubstr("LEFT_GROUP_ENDED:"));
    // Said where the user started it too, before its own last line: the
    // daemon tells what it ended, the command ends nothing itself. (On a
    // loaded machine the start may have outlasted its window and a second
    // one found the daemon running: that one has nothing of the start to say.)
    if (started.err.find("DAEMON_ALREADY_RUNNING") == std::string::npos) {
        EXPECT_THAT(started.err,
                    ::testing::MatchesRegex("(.*\n)?LEFT_GROUP_ENDED:[0-9]+: [0-9]+ process\\(es\\) a daemon that died "
                                            "had started for a session were still running — ended\n(.*\n)?"
                                            "DAEMON_STARTED\n"))
            << started.err;
    }
    // A start that finds it running has nothing of that start to say.
    auto again = run_vyn({"node", "start"});
    EXPECT_THAT(again.err, Not(HasSubstr("LEFT_GROUP_ENDED"))) << again.err;
}

// What stands at `daemon-groups` when it is no folder: a link to a folder
// outside the home, a FIFO, a file. The daemon still starts and hosts
// sessions; `node start` names the path and what stands there before its
// last line, and nothing outside the home is read or changed (a planted
// record there is not removed, no record of this daemon's is written there),
// nor what stands at the name.
TEST(TranslationGroups, AnOddDaemonGroupsIsNamedAndNothingOutsideTheHomeIsReadOrChanged) {
    struct Case {
        const char* what;
        const char* said;
        fs::file_type stays;
    };
    for (const auto& c : {Case{"link", "a symbolic link, which vyn does not follow there", fs::file_type::symlink},
                          Case{"fifo", "a FIFO, not a folder", fs::file_type::fifo},
                          Case{"file", "a file, not a folder", fs::file_type::regular}}) {
        SCOPED_TRACE(c.what);
        GroupsHome h;
        const fs::path groups = h.home() / "daemon-groups";
        const fs::path outside = h.file("outside-groups");
        fs::create_directories(outside);
        // A record as a daemon writes one, of a group no process leads.
        std::ofstream(outside / "999999") << "1\n";
        const std::string what = c.what;
        if (what == "link") fs::create_directory_symlink(outside, groups);
        if (what == "fifo") {
            ASSERT_EQ(::mkfifo(groups.c_str(), 0600), 0);
        }
        if (what == "file") std::ofstream(groups) << "a note of the user's\n";
        auto started = start_node();
        ASSERT_EQ(started.exit_code, 0) << started.err;
        const auto refused = fmt::format("DAEMON_GROUPS_REFUSED: {}: {} — ", groups.string(), c.said);
        EXPECT_THAT(h.log(), HasSubstr(refused));
        // Unless the start outlasted its window on a loaded machine and a
        // second one found the daemon running (see start_node).
        if (started.err.find("DAEMON_ALREADY_RUNNING") == std::string::npos) {
            EXPECT_THAT(started.err, HasSubstr(refused)) << started.err;
            EXPECT_TRUE(started.err.ends_with("DAEMON_STARTED\n")) << started.err;
        }
        // A session's translation program starts, and would be recorded.
        ASSERT_EQ(run_vyn({"endpoint", "create", "g1", "--adapter", "bash"}).exit_code, 0);
        auto up = run_vyn({"endpoint", "start", "g1"});
        EXPECT_THAT(up.err, HasSubstr("ENDPOINT_RUN:g1")) << up.err;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"999999"});
        EXPECT_EQ(read_file(outside / "999999"), "1\n");
        EXPECT_EQ(fs::symlink_status(groups).type(), c.stays);
        if (what == "file") {
            EXPECT_EQ(read_file(groups), "a note of the user's\n");
        }
        auto stopped = run_vyn({"node", "stop", "--force"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    }
}

// A recorded group whose leader's id now names another process is not
// touched: only its stamp tells the two apart.
TEST(TranslationGroups, ARecordWhoseIdWasReusedEndsNothing) {
    GroupsHome h;
    const std::string tag = unique_sleep(3);
    h.track(tag);
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::setpgid(0, 0);
        ::execlp("sleep", "sleep", tag.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return sleeps_of(tag).size() == 1; }, 10s));
    fs::create_directories(h.home() / "daemon-groups");
    auto stamp = sys::process_start_stamp(static_cast<sys::Pid>(other));
    ASSERT_TRUE(stamp);
    // The stamp of a process that started before it: the leader that had the id once.
    std::ofstream(h.home() / "daemon-groups" / std::to_string(other)) << (*stamp - 1) << "\n";
    ASSERT_EQ(start_node().exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(h.home() / "daemon-groups" / std::to_string(other)); }, 10s));
    EXPECT_EQ(sleeps_of(tag).size(), 1u) << "a process that only took a recorded id was killed";
    ::kill(other, SIGKILL);
    (void)wait_vyn(other);
}

// A translation program that ends by itself is reaped at its end: it is no
// zombie of the daemon's while its endpoint gets no message.
TEST(TranslationGroups, AProgramThatEndsIsReapedAtItsEnd) {
    GroupsHome h;
    h.bash_copy("bashquit", "#!/bin/sh\nexec sleep 0.5\n");
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "q1", "--adapter", "bashquit"}).exit_code, 0);
    ASSERT_THAT(run_vyn({"endpoint", "start", "q1"}).err, HasSubstr("ENDPOINT_RUN:q1"));
    const auto daemon = h.daemon_pid();
    ASSERT_TRUE(daemon);
    auto zombie_sleeps = [&] {
        int zombies = 0;
        for (auto [pid, parent] : sys::process_snapshot())
            if (parent == *daemon && sys::process_exe_name(pid).value_or("") != "vyn" && sys::proc_is_gone(pid))
                ++zombies;
        return zombies;
    };
    // The program ended once the fault it is says so in the log.
    ASSERT_TRUE(eventually([&] { return h.log().find("TRANSLATION_FAULT:q1:") != std::string::npos; }, 20s))
        << h.log();
    EXPECT_TRUE(eventually([&] { return zombie_sleeps() == 0; }, 2s)) << "the ended program is still a zombie";
}

}  // namespace
}  // namespace vyn::test::translation_groups
