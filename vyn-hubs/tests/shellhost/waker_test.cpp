#include "vyn/hubs/shellhost/waker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "vyn/sys/process.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::hubs::waker_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

sys::ChildProcess start(const std::string& program, const std::vector<std::string>& args,
                        sys::SpawnGroup group = sys::SpawnGroup::Inherit) {
    sys::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    spec.group = group;
    auto child = sys::spawn_child(spec);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
}

bool gone(std::uint32_t pid) {
    return test_support::eventually([&] { return !sys::pid_alive(pid); }, 3s);
}

TEST(WakerPidFile, ReadsThePidAndAnOptionalStamp) {
    test_support::TempDir dir;
    struct Case {
        std::string text;
        std::optional<WakerRecord> want;
    };
    const std::vector<Case> cases = {
        {"123", WakerRecord{123, std::nullopt}},
        {"123\n456", WakerRecord{123, 456}},
        {"123\n456\n", WakerRecord{123, 456}},
        {"123\nlater", WakerRecord{123, std::nullopt}},
        {" 123", std::nullopt},
        {"123 ", std::nullopt},
        {"abc", std::nullopt},
        {"4294967296", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        write_text(dir.path / waker_pid_file, c.text);
        EXPECT_EQ(waker_pid_read(dir.path), c.want) << c.text;
    }
    EXPECT_EQ(::access((dir.path / "none").c_str(), F_OK), -1);
    EXPECT_FALSE(waker_pid_read(dir.path / "none"));
}

class WakerKill : public ::testing::Test {
  protected:
    WakerKill() {
        env.emit = [this](std::string_view line) { lines.emplace_back(line); };
    }
    fs::path dir() const { return tmp_.path; }
    fs::path file() const { return dir() / waker_pid_file; }

    ShellHostEnv env;
    std::vector<std::string> lines;

  private:
    test_support::TempDir tmp_;
};

TEST_F(WakerKill, ProvenWakerIsKilledWithItsTreeAndItsRecordRemoved) {
    auto waker = start("sh", {"-c", "sleep 30 & wait"}, sys::SpawnGroup::OwnGroup);
    waker_pid_write(dir(), waker.pid());
    ASSERT_TRUE(waker_pid_read(dir())->stamp);
    waker_kill_recorded(dir(), env);
    EXPECT_TRUE(waker.await_end(3000));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(lines.empty());
}

TEST_F(WakerKill, RecycledPidIsNeverKilled) {
    auto other = start("sleep", {"30"});
    write_text(file(), fmt::format("{}\n{}", other.pid(), sys::process_start_stamp(other.pid()).value() + 1));
    waker_kill_recorded(dir(), env);
    EXPECT_TRUE(sys::pid_alive(other.pid()));
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              fmt::format("WAKER_KILL_REFUSED_GONE:{}: recorded waker pid={} is not the process we spawned "
                          "(absent, or the pid was recycled) — retiring the record and killing nothing",
                          dir().string(), other.pid()));
    other.kill();
}

TEST_F(WakerKill, UnprovenOrUnreadableRecordsStayAndNothingDies) {
    auto other = start("sleep", {"30"});
    env.probe = [](std::optional<std::uint32_t>, std::optional<std::uint64_t>) {
        return sys::ProcessLiveness::Unknown;
    };
    waker_pid_write(dir(), other.pid());
    waker_kill_recorded(dir(), env);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(sys::pid_alive(other.pid()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WAKER_KILL_REFUSED_UNPROVEN:" + dir().string() +
                                     ": recorded waker pid=" + std::to_string(other.pid())))
        << lines[0];

    write_text(file(), "not a pid");
    waker_kill_recorded(dir(), env);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(lines.back(),
              "WAKER_KILL_REFUSED_UNREADABLE:" + dir().string() +
                  ": a waker record exists but no pid could be parsed from it — refusing the kill and "
                  "keeping the record");
    other.kill();

    // Pid 0 is a record of nothing: it goes, and no line is written.
    write_text(file(), "0");
    const auto before = lines.size();
    waker_kill_recorded(dir(), env);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(lines.size(), before);
}

TEST(TaskkillTree, EndsTheTreeAndSparesTheCallersGroup) {
    // A leader of its own group whose child left for another group is still reached.
    auto leader = start("sh", {"-c", "setsid sleep 30 & sleep 30 & wait"}, sys::SpawnGroup::OwnGroup);
    ASSERT_TRUE(test_support::eventually([&] { return sys::process_descendants(leader.pid()).size() >= 2; }));
    const auto below = sys::process_descendants(leader.pid());
    taskkill_tree(leader.pid());
    EXPECT_TRUE(leader.await_end(3000));
    for (auto pid : below)
        EXPECT_TRUE(gone(pid)) << pid;

    // A child in this process's own group: the child dies, this test goes on.
    auto same_group = start("sleep", {"30"});
    taskkill_tree(same_group.pid());
    EXPECT_TRUE(same_group.await_end(3000));
    taskkill_tree(0);
}

TEST(WakerTableOps, TracksRetiresAndForgetsFinishedThreads) {
    test_support::TempDir home;
    const auto root = home.path / "qavery";
    WakerTable table;
    table.retire(root, "alice", "tool-0");  // nothing tracked: nothing happens
    EXPECT_FALSE(table.is_running("alice", "tool-0"));

    WakerEntry entry;
    auto stop = entry.stop;
    auto finished = entry.finished;
    entry.thread = std::thread([stop, finished] {
        while (!stop->load())
            std::this_thread::sleep_for(5ms);
        finished->store(true);
    });
    table.track("alice", "tool-0", std::move(entry));
    EXPECT_TRUE(table.is_running("alice", "tool-0"));
    EXPECT_FALSE(table.is_running("alice", "tool-1"));
    table.retire(root, "alice", "tool-0");  // sets the flag and joins
    EXPECT_TRUE(finished->load());
    EXPECT_FALSE(table.is_running("alice", "tool-0"));

    WakerEntry done;
    done.finished->store(true);
    done.thread = std::thread([] {});
    table.track("alice", "tool-2", std::move(done));
    EXPECT_FALSE(table.is_running("alice", "tool-2"));
}

// A waker thread that does not end (its process could not be proven ours, so
// nothing killed it) holds a retire only for the given wait; then it is left
// to end alone with its stop flag set.
TEST(WakerTableOps, RetireDoesNotHangOnAThreadThatWillNotEnd) {
    test_support::TempDir home;
    const auto root = home.path / "qavery";
    WakerTable table;
    auto release = std::make_shared<std::atomic<bool>>(false);
    WakerEntry entry;
    auto stop = entry.stop;
    auto finished = entry.finished;
    entry.thread = std::thread([release, finished] {
        while (!release->load())
            std::this_thread::sleep_for(5ms);
        finished->store(true);
    });
    table.track("alice", "tool-0", std::move(entry));
    EXPECT_EQ(table.keys(), (std::vector<std::pair<std::string, std::string>>{{"alice", "tool-0"}}));

    const auto asked = std::chrono::steady_clock::now();
    table.retire(root, "alice", "tool-0", {}, 200ms);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(stop->load());
    EXPECT_FALSE(finished->load());
    EXPECT_TRUE(table.keys().empty());
    release->store(true);
    EXPECT_TRUE(test_support::eventually([&] { return finished->load(); }, 5s));
}

}  // namespace vyn::hubs::waker_test
