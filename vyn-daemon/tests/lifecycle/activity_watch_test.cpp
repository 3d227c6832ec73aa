#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyn/daemon/lifecycle/activity_watch.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon::lifecycle::activity_watch_test {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::mutex mu;
    std::vector<std::string> records;  // "endpoint/shell/token record"
    bool fail = false;
    ActivitySend send() {
        return [this](std::string_view, std::string_view endpoint, std::string_view shell,
                      std::string_view token, std::string_view record) -> std::expected<void, std::string> {
            std::lock_guard lock(mu);
            records.push_back(fmt_entry(endpoint, shell, token, record));
            if (fail) return std::unexpected(std::string("hub restarting"));
            return {};
        };
    }
    static std::string fmt_entry(std::string_view e, std::string_view s, std::string_view t,
                                 std::string_view r) {
        return std::string(e) + "/" + std::string(s) + "/" + std::string(t) + " " + std::string(r);
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return records.size();
    }
};

class ActivityFixture : public ::testing::Test {
  protected:
    testing::ScratchDir scratch;
    std::filesystem::path home = scratch.path() / "home";
    std::filesystem::path root = store::endpoint_root_dir_in(home);
    std::filesystem::path dir = root / "alice";
    Recorder rec;
    ActivityMap sent;

    void SetUp() override {
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(
            store::info_write_locked(dir, store::info_json_new("alice", "t", 1, "s", "idle")).has_value());
    }
    void link(const std::string& shell, const std::string& token) {
        testing::write_text(dir / "shells" / shell / "link.token", token);
    }
    std::size_t scan(std::uint64_t now = 100) { return activity_scan(root, "sock", sent, now, rec.send()); }
};

TEST_F(ActivityFixture, NothingLinkedSendsNothing) {
    EXPECT_EQ(scan(), 0u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(rec.count(), 0u);
}

TEST_F(ActivityFixture, SendsOnlyChangesPerShell) {
    link("s1", "t1");
    link("s2", "t2");
    EXPECT_EQ(scan(), 2u);
    EXPECT_EQ(scan(), 0u);
    store::write_activity(dir, true, 50);
    testing::write_text(dir / ".idle", "");
    EXPECT_EQ(scan(), 2u);
    ASSERT_EQ(rec.count(), 4u);
    auto parsed = proto::parse_event(rec.records[2].substr(rec.records[2].find(' ') + 1));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, "activity");
    EXPECT_EQ(proto::event_attr(*parsed, "state"), "idle");
    EXPECT_EQ(proto::event_attr(*parsed, "since"), "50");
    EXPECT_EQ(scan(), 0u);
    link("s1", "t1b");  // relinked: new token, same activity
    EXPECT_EQ(scan(), 1u);
    EXPECT_EQ(rec.records.back().substr(0, 12), "alice/s1/t1b");
}

TEST_F(ActivityFixture, UnstampedActivityUsesScanTimeButIsNotResent) {
    link("s1", "t1");
    EXPECT_EQ(scan(777), 1u);
    auto parsed = proto::parse_event(rec.records[0].substr(rec.records[0].find(' ') + 1));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(proto::event_attr(*parsed, "since"), "777");
    EXPECT_EQ(scan(900), 0u);
}

TEST_F(ActivityFixture, FailedSendIsRetriedByTheNextScan) {
    link("s1", "t1");
    rec.fail = true;
    EXPECT_EQ(scan(), 1u);
    EXPECT_TRUE(sent.empty());
    rec.fail = false;
    EXPECT_EQ(scan(), 1u);
    EXPECT_EQ(scan(), 0u);
    EXPECT_EQ(rec.count(), 2u);
}

TEST_F(ActivityFixture, FlipTriggersARescanWithinOnePass) {
    link("s1", "t1");
    std::atomic<bool> stop{false};
    std::thread watcher([&] { activity_watch_in(home, stop, rec.send(), {200ms, 60s}); });
    const auto first_deadline = std::chrono::steady_clock::now() + 5s;
    while (rec.count() < 1 && std::chrono::steady_clock::now() < first_deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rec.count(), 1u);
    testing::write_text(dir / ".idle", "");
    std::this_thread::sleep_for(450ms);  // no trigger, long rescan period: nothing new
    EXPECT_EQ(rec.count(), 1u);
    ASSERT_TRUE(activity_flip_touch(activity_flip_path_in(home)).has_value());
    const auto touched = std::chrono::steady_clock::now();
    while (rec.count() < 2 && std::chrono::steady_clock::now() < touched + 5s)
        std::this_thread::sleep_for(2ms);
    const auto took = std::chrono::steady_clock::now() - touched;
    stop = true;
    watcher.join();
    ASSERT_EQ(rec.count(), 2u);
    // Found through the trigger: the 60 s rescan period had not come round.
    EXPECT_LT(took, 30s);
    EXPECT_FALSE(std::filesystem::exists(activity_flip_path_in(home)));
}

// The watcher's scan every 2 s passes an endpoint directory it found with no
// shells and no nested endpoints, whose stamp has not moved since, with one
// look at that stamp: a shell put there while the stamp was held back (as no
// real write leaves it) is not seen, and the first write that moves the stamp
// brings it, within that scan. A stamp too fresh to trust is looked behind.
TEST_F(ActivityFixture, AQuietDirectoryIsPassedUntilItsStampMoves) {
    const auto age = [&](std::chrono::seconds back) {
        const auto then = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (std::chrono::system_clock::now() - back).time_since_epoch())
                              .count();
        ASSERT_TRUE(sys::touch_at(dir, then).has_value());
    };
    // A shell made with the directory's stamp put back as it was.
    const auto link_unseen = [&](const std::string& shell) {
        const auto held = sys::file_stamp(dir);
        ASSERT_TRUE(held.has_value());
        link(shell, "t-" + shell);
        ASSERT_TRUE(sys::touch_at(dir, held->mtime_ns).has_value());
    };
    ActivityQuiet quiet;
    const auto quiet_scan = [&] { return activity_scan(root, "sock", sent, 100, rec.send(), &quiet); };

    age(30s);
    EXPECT_EQ(quiet_scan(), 0u);
    EXPECT_TRUE(quiet.contains("alice"));
    link_unseen("s1");
    EXPECT_EQ(quiet_scan(), 0u) << "a remembered directory is looked into again";
    EXPECT_EQ(scan(), 1u) << "without the memory the shell is there";

    // The shell's own arrival moved the stamp: sent in that scan.
    std::filesystem::remove_all(dir / "shells");
    sent.clear();
    age(30s);
    quiet.clear();
    EXPECT_EQ(quiet_scan(), 0u);
    ASSERT_TRUE(quiet.contains("alice"));
    link("s2", "t2");
    EXPECT_EQ(quiet_scan(), 1u);
    EXPECT_FALSE(quiet.contains("alice")) << "a directory with shells is looked into every scan";

    // A stamp of just now is not trusted: the directory stays looked into.
    std::filesystem::remove_all(dir / "shells");
    sent.clear();
    quiet.clear();
    testing::write_text(dir / ".activity", "idle 5");
    EXPECT_EQ(quiet_scan(), 0u);
    EXPECT_FALSE(quiet.contains("alice"));
    link_unseen("s3");
    EXPECT_EQ(quiet_scan(), 1u);
}

}  // namespace
}  // namespace vyn::daemon::lifecycle::activity_watch_test
