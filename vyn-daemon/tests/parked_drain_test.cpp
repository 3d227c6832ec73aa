#include "vyn/daemon/parked_drain.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon {
namespace {

namespace fs = std::filesystem;

// An idle endpoint the broker hosts (controllable, online, ready, no listener).
struct HostedIdle {
    test_support::TempDir tmp;
    fs::path root = tmp.path / "qavery";
    fs::path dir;
    HostedIdle() {
        dir = *store::endpoint_dir_in(root, "h1");
        fs::create_directories(dir);
        auto record = store::info_json_new("h1", "0", 0, "s", "ready_agent");
        record.status = "online";
        record.controllable = true;
        EXPECT_TRUE(store::info_write_locked(dir, record));
        std::ofstream(store::ready_marker_in(dir)).flush();
        std::ofstream(dir / ".idle").flush();
    }
    // The spool's files as they would stand after a while untouched.
    void age_spool() {
        const auto then = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (std::chrono::system_clock::now() - std::chrono::seconds(30)).time_since_epoch())
                              .count();
        for (const char* name : {"spool.db", "spool.db-wal"}) {
            if (fs::exists(dir / name)) {
                ASSERT_TRUE(sys::touch_at(dir / name, then));
            }
        }
    }
    void deliver_all() {
        auto rows = store::spool_claim_undeferred(dir, store::spool_taker_self(store::SpoolTakerLeg::IdleInject));
        ASSERT_TRUE(rows);
        std::vector<std::int64_t> ids;
        for (const auto& row : *rows) ids.push_back(row.id);
        ASSERT_TRUE(store::spool_mark_delivered(dir, ids));
    }
    // How many times a spool connection was set up while `look` ran.
    template <class F>
    std::size_t spool_opens(F&& look) {
        store::RosterWaitScope on(true);
        ::testing::internal::CaptureStderr();
        look();
        const auto err = ::testing::internal::GetCapturedStderr();
        std::size_t opens = 0;
        for (auto at = err.find("stage=sqlite.tune"); at != std::string::npos;
             at = err.find("stage=sqlite.tune", at + 1))
            ++opens;
        return opens;
    }
};

// The live-agent host's ask every 5 s: a spool found with nothing due, left
// untouched since, is not opened again; mail that comes later is due at the
// next ask, and so is a spool that was emptied and filled again meanwhile.
TEST(ParkedDrain, AQuietSpoolIsNotOpenedAgainUntilItsFilesChange) {
    HostedIdle h;
    ASSERT_TRUE(store::spool_enqueue(h.dir, "alice", "first"));
    ParkedDrainMemo memo;
    EXPECT_TRUE(parked_drain_due(h.root, "h1", memo));
    h.deliver_all();
    h.age_spool();
    EXPECT_GT(h.spool_opens([&] { EXPECT_FALSE(parked_drain_due(h.root, "h1", memo)); }), 0u);  // counted
    EXPECT_EQ(h.spool_opens([&] { EXPECT_FALSE(parked_drain_due(h.root, "h1", memo)); }), 0u);  // remembered
    EXPECT_GT(h.spool_opens([&] { EXPECT_FALSE(parked_drain_due(h.root, "h1")); }), 0u);  // no memo: counted

    ASSERT_TRUE(store::spool_enqueue(h.dir, "bob", "second"));
    EXPECT_TRUE(parked_drain_due(h.root, "h1", memo));
    // Files touched just now are not taken for settled: the next ask counts again.
    ParkedDrainMemo fresh;
    h.deliver_all();
    EXPECT_FALSE(parked_drain_due(h.root, "h1", fresh));
    EXPECT_GT(h.spool_opens([&] { EXPECT_FALSE(parked_drain_due(h.root, "h1", fresh)); }), 0u);
}

// The files of the endpoint's directory that were opened while `look` ran
// (inotify: a stat opens nothing, a read does).
template <class F>
std::vector<std::string> files_opened_in(const fs::path& dir, F&& look) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
    look();
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            opened.emplace_back(event->len ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(fd);
    return opened;
}

// The host asks for every endpoint every 5 s; for a spool already found
// quiet and not written since, the ask reads nothing of the endpoint (not its
// record, nor its perch), while mail that comes is still due at the next ask.
TEST(ParkedDrain, ARememberedQuietSpoolCostsTheAskNoRead) {
    HostedIdle h;
    ASSERT_TRUE(store::spool_enqueue(h.dir, "alice", "first"));
    h.deliver_all();
    h.age_spool();
    ParkedDrainMemo memo;
    EXPECT_FALSE(parked_drain_due(h.root, "h1", memo));
    EXPECT_FALSE(files_opened_in(h.dir, [&] { EXPECT_FALSE(parked_drain_due(h.root, "h1")); }).empty());
    EXPECT_EQ(files_opened_in(h.dir, [&] { EXPECT_FALSE(parked_drain_due(h.root, "h1", memo)); }),
              std::vector<std::string>{});

    ASSERT_TRUE(store::spool_enqueue(h.dir, "bob", "second"));
    EXPECT_TRUE(parked_drain_due(h.root, "h1", memo));
}

}  // namespace
}  // namespace vyn::daemon
