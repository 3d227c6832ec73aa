#include "vyn/daemon/stderr_log.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/stderr_redirect.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon {
namespace {

using testing::read_text;
using testing::ScratchDir;
using testing::write_text;
namespace fs = std::filesystem;

// Points standard error at a capture file for one test and puts the test
// runner's own standard error back afterwards.
class StderrScope {
  public:
    explicit StderrScope(const fs::path& capture) : saved_(*sys::duplicate_stderr()) {
        auto fd = sys::open_append(capture, 0600);
        EXPECT_TRUE(fd && sys::redirect_stderr(*fd));
    }
    ~StderrScope() { (void)sys::redirect_stderr(saved_); }

  private:
    sys::Fd saved_;
};

std::string header(std::string_view role, std::uint64_t generation) {
    return stderr_log_header(role, generation, sys::current_pid());
}

TEST(StderrLog, HeaderNamesRoleGenerationAndPid) {
    EXPECT_EQ(stderr_log_header("broker", 0, 4242), "=== vyn broker stderr — generation 0 — pid 4242 ===\n");
    EXPECT_EQ(stderr_log_header("brain", 3, 7), "=== vyn brain stderr — generation 3 — pid 7 ===\n");
}

TEST(StderrLog, PersistCreatesTheLogAndCarriesLaterLines) {
    ScratchDir dir;
    const fs::path home = dir / "home";
    StderrScope scope(dir / "console");
    auto live = stderr_log_persist_in(home, "broker", 0);
    ASSERT_EQ(live, home / "logs" / "daemon.stderr.log");
    proto::emit_line("DAEMON_TEST: one");
    auto brain = stderr_log_persist_in(home, "brain", 3);
    proto::emit_line("BRAIN_TEST: two");
    EXPECT_EQ(read_text(*live),
              header("broker", 0) + "DAEMON_TEST: one\n" + header("brain", 3) + "BRAIN_TEST: two\n");
    EXPECT_EQ(read_text(dir / "console"), "");
}

TEST(StderrLog, RotatesAtTheThresholdAndNotOneByteBelow) {
    for (std::uint64_t size : {kStderrLogRotateBytes - 1, kStderrLogRotateBytes}) {
        ScratchDir dir;
        const fs::path logs = dir / "home" / "logs";
        write_text(logs / "daemon.stderr.log.1", "older");
        write_text(logs / "daemon.stderr.log", "");
        fs::resize_file(logs / "daemon.stderr.log", size);
        StderrScope scope(dir / "console");
        ASSERT_TRUE(stderr_log_persist_in(dir / "home", "broker", 0));
        if (size < kStderrLogRotateBytes) {
            EXPECT_EQ(fs::file_size(logs / "daemon.stderr.log"), size + header("broker", 0).size());
            EXPECT_EQ(read_text(logs / "daemon.stderr.log.1"), "older");
        } else {
            EXPECT_EQ(read_text(logs / "daemon.stderr.log"), header("broker", 0));
            EXPECT_EQ(fs::file_size(logs / "daemon.stderr.log.1"), size);
        }
        EXPECT_FALSE(fs::exists(logs / "daemon.stderr.log.2"));
    }
}

TEST(StderrLog, ASetUpFailureLeavesStandardErrorAsItWas) {
    ScratchDir dir;
    write_text(dir / "not-a-dir", "file");
    StderrScope scope(dir / "console");
    EXPECT_EQ(stderr_log_persist_in(dir / "not-a-dir" / "home", "broker", 0), std::nullopt);
    proto::emit_line("STILL_HERE: yes");
    const std::string console = read_text(dir / "console");
    EXPECT_TRUE(console.starts_with("STDERR_PERSIST_SKIP: could not create " +
                                    (dir / "not-a-dir/home/logs").string() + ": "))
        << console;
    EXPECT_TRUE(console.ends_with("\nSTILL_HERE: yes\n")) << console;

    // A live log that cannot be opened for appending.
    ScratchDir other;
    fs::create_directories(other / "home" / "logs" / "daemon.stderr.log");
    EXPECT_EQ(stderr_log_persist_in(other / "home", "broker", 0), std::nullopt);
    EXPECT_NE(read_text(dir / "console")
                  .find("STDERR_PERSIST_SKIP: could not open " +
                        (other / "home/logs/daemon.stderr.log").string() + ": "),
              std::string::npos);
}

TEST(StderrLog, RotateShiftsNumberedCopiesAndToleratesMissingOnes) {
    ScratchDir dir;
    write_text(dir / "daemon.stderr.log", "live");
    write_text(dir / "daemon.stderr.log.1", "one");
    write_text(dir / "daemon.stderr.log.3", "three");
    rotate_stderr_logs(dir.path(), 4);
    EXPECT_FALSE(fs::exists(dir / "daemon.stderr.log"));
    EXPECT_EQ(read_text(dir / "daemon.stderr.log.1"), "live");
    EXPECT_EQ(read_text(dir / "daemon.stderr.log.2"), "one");
    EXPECT_FALSE(fs::exists(dir / "daemon.stderr.log.3"));
    rotate_stderr_logs(dir / "missing", 2);
}

// Waits until standard error is the file at `path` (the follower works on its own thread).
bool stderr_becomes(const fs::path& path) {
    for (int i = 0; i < 500; ++i) {
        auto a = sys::fd_identity(sys::kStderrFd);
        auto b = sys::path_identity(path);
        if (a && b && *a == *b) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(StderrLog, TheDaemonsLogSurvivesRotationByAnotherProcess) {
    ScratchDir dir;
    const fs::path home = dir / "home";
    StderrScope scope(dir / "console");
    auto live = stderr_log_persist_in(home, "broker", 0);
    ASSERT_TRUE(live);
    auto follower = StderrLogFollower::start(*live);
    ASSERT_TRUE(follower.has_value());
    proto::emit_line("BEFORE: 1");

    // A new brain generation finds the log full: it rotates, then starts a fresh one.
    const fs::path logs = home / "logs";
    for (int round = 1; round <= 2; ++round) {
        rotate_stderr_logs(logs, kStderrLogKeep);
        write_text(*live, header("brain", round));
        ASSERT_TRUE(stderr_becomes(*live)) << round;
        proto::emit_line(fmt::format("AFTER: {}", round));
    }
    EXPECT_EQ(read_text(logs / "daemon.stderr.log.1"), header("brain", 1) + "AFTER: 1\n");
    EXPECT_EQ(read_text(*live), header("brain", 2) + "AFTER: 2\n");
}

}  // namespace
}  // namespace vyn::daemon
