#include "vyn/daemon/parked_drain.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vyn::daemon
