#include "vyn/store/sqlite_tuning.hpp"

#include "sqlite_test_support.hpp"
#include "store_test_support.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace vyn::store {
namespace {

using testing::TempDir;
using testing_support::ScopedEnv;
using testing_support::trace_stage;
using testing_support::trace_text;
using testing_support::traced_lines;

TEST(BusyTimeoutSetting, ReadsTheVariableOrFallsBackToFiveSeconds) {
    struct Case {
        std::optional<std::string> value;
        long long want_ms;
    };
    for (const Case& c : {Case{std::nullopt, 5000}, Case{"0", 5000}, Case{"abc", 5000}, Case{" 250", 5000},
                          Case{"250 ", 5000}, Case{"", 5000}, Case{"-5", 5000}, Case{"250", 250},
                          Case{"18446744073709551615", 2147483647}, Case{"18446744073709551616", 5000}}) {
        ScopedEnv env("VYN_REGISTRY_BUSY_TIMEOUT_MS", c.value);
        EXPECT_EQ(busy_timeout_setting().count(), c.want_ms) << c.value.value_or("<unset>");
    }
}

std::string journal_mode(Database& db) {
    auto st = db.prepare("PRAGMA journal_mode");
    return st && *st->step() ? st->column_text(0) : std::string();
}

std::int64_t pragma_number(Database& db, std::string_view pragma) {
    auto st = db.prepare(fmt::format("PRAGMA {}", pragma));
    return st && *st->step() ? st->column_int64(0) : -1;
}

// A commit is synced in the log or, where the caller says a power loss undoes
// nothing true, not; either way closing leaves the log for the next process,
// which reads the committed row from it.
TEST(TuneConnection, CommitsAreSyncedAsAskedAndTheLogOutlivesTheConnection) {
    for (auto [sync, want] : {std::pair{CommitSync::Synced, 2}, std::pair{CommitSync::Unsynced, 1}}) {
        TempDir dir;
        const auto file = dir.path() / "db";
        {
            auto db = Database::open(file);
            ASSERT_TRUE(db);
            ASSERT_TRUE(tune_connection(*db, sync));
            EXPECT_EQ(pragma_number(*db, "synchronous"), want);
            ASSERT_TRUE(db->exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept')"));
        }
        EXPECT_GT(std::filesystem::file_size(dir.path() / "db-wal"), 0u);
        auto again = Database::open(file, OpenMode::ReadOnly);
        ASSERT_TRUE(again);
        auto st = again->prepare("SELECT x FROM t");
        ASSERT_TRUE(st && *st->step());
        EXPECT_EQ(st->column_text(0), "kept");
    }
}

std::int64_t count_rows(Database& db) {
    auto st = db.prepare("SELECT count(*) FROM t");
    return st && *st->step() ? st->column_int64(0) : -1;
}

// Connections that live one operation each, as every command's do: the log
// must not keep every commit ever made, or each process would read all of it
// before its first statement. It stays within the checkpoint bound and loses
// nothing, also while another connection holds the file open the whole time.
TEST(TuneConnection, TheLogStaysShortAcrossShortLivedConnections) {
    for (bool held_open : {false, true}) {
        TempDir dir;
        const auto file = dir.path() / "db";
        std::optional<Database> holder;
        if (held_open) {
            holder.emplace(std::move(*Database::open(file)));
            ASSERT_TRUE(tune_connection(*holder, CommitSync::Unsynced));
            ASSERT_TRUE(holder->exec("CREATE TABLE IF NOT EXISTS t (x TEXT)"));
        }
        std::uintmax_t longest = 0;
        // Unsynced commits: the log grows the same way, and the test stays quick.
        for (int i = 0; i < 3 * wal_checkpoint_pages; ++i) {
            auto db = Database::open(file);
            ASSERT_TRUE(db);
            ASSERT_TRUE(tune_connection(*db, CommitSync::Unsynced));
            ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS t (x TEXT); INSERT INTO t VALUES ('row')"));
            longest = std::max(longest, std::filesystem::file_size(dir.path() / "db-wal"));
        }
        // A page is 4,096 bytes, and its frame 24 more; the header 32.
        EXPECT_LE(longest, 32u + (wal_checkpoint_pages + 2) * (4096u + 24u)) << "held_open=" << held_open;
        holder.reset();
        auto again = Database::open(file, OpenMode::ReadOnly);
        ASSERT_TRUE(again);
        EXPECT_EQ(count_rows(*again), 3 * wal_checkpoint_pages) << "held_open=" << held_open;
    }
}

// A log that is already there is opened as it is (its directory entry was
// synced by the process that made it); one removed while no connection held it
// is made again, and what is committed in either is there for the next process.
TEST(TuneConnection, AKeptLogIsReusedAndARemovedOneIsMadeAgain) {
    TempDir dir;
    const auto file = dir.path() / "db";
    const auto log = dir.path() / "db-wal";
    auto commit = [&](std::string_view sql) {
        auto db = Database::open(file);
        ASSERT_TRUE(db);
        ASSERT_TRUE(tune_connection(*db));
        ASSERT_TRUE(db->exec(sql));
    };
    auto rows = [&]() -> std::int64_t {
        auto db = Database::open(file, OpenMode::ReadOnly);
        return db ? count_rows(*db) : -1;
    };
    commit("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('first')");
    ASSERT_TRUE(std::filesystem::exists(log));
    commit("INSERT INTO t VALUES ('second')");
    EXPECT_EQ(rows(), 2);
    {
        // Copied into the database by hand, then the log (and its index) removed.
        auto db = Database::open(file);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    std::filesystem::remove(log);
    std::filesystem::remove(dir.path() / "db-shm");
    commit("INSERT INTO t VALUES ('third')");
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(rows(), 3);
}

TEST(TuneConnection, FreeDatabaseSwitchesToWalAtTheFirstAttempt) {
    TempDir dir;
    for (const char* setting : {"250", " 250"}) {
        ScopedEnv env("VYN_REGISTRY_BUSY_TIMEOUT_MS", setting);
        auto db = Database::open(dir.path() / "db");
        ASSERT_TRUE(db);
        std::expected<void, SqliteError> r;
        auto lines =
            traced_lines([&] { r = tune_connection(*db, [](auto) { FAIL() << "no pause expected"; }); });
        ASSERT_TRUE(r);
        EXPECT_EQ(journal_mode(*db), "wal");
        ASSERT_EQ(lines.size(), 3u);
        for (const auto& l : lines) {
            EXPECT_EQ(trace_stage(l), "sqlite.tune");
            EXPECT_NE(l.find(" budget=busy_handler_per_statement_plus_wal_iterations "), std::string::npos)
                << l;
        }
        EXPECT_EQ(trace_text(lines[0]), "outcome=started producer=entered");
        EXPECT_EQ(trace_text(lines[1]),
                  fmt::format("busy_budget_ms={} wal_attempt_budget=200 producer=setting_busy_handler",
                              setting[0] == ' ' ? 5000 : 250));
        EXPECT_EQ(trace_text(lines[2]), "outcome=wal_ready attempts=1 sleep_ms=0 producer=pragma_returned");
    }
}

TEST(TuneConnection, NothingIsWrittenWhenTracingIsOff) {
    TempDir dir;
    auto db = Database::open(dir.path() / "db");
    ASSERT_TRUE(db);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(tune_connection(*db));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A second connection holds an exclusive lock in rollback mode until the
// tuning has paused `free_after` times.
struct LockedDatabase {
    TempDir dir;
    ScopedEnv env{"VYN_REGISTRY_BUSY_TIMEOUT_MS", "1"};
    std::optional<Database> holder;
    LockedDatabase() {
        auto h = Database::open(dir.path() / "db");
        EXPECT_TRUE(h);
        holder.emplace(std::move(*h));
        EXPECT_TRUE(holder->exec("CREATE TABLE t (v INTEGER); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"));
    }
    void release() { EXPECT_TRUE(holder->exec("COMMIT")); }
};

TEST(TuneConnection, RetriesABusySwitchWithGrowingPauses) {
    LockedDatabase locked;
    auto db = Database::open(locked.dir.path() / "db");
    ASSERT_TRUE(db);
    std::vector<long long> pauses;
    std::expected<void, SqliteError> r;
    auto lines = traced_lines([&] {
        r = tune_connection(*db, [&](std::chrono::milliseconds p) {
            pauses.push_back(p.count());
            if (pauses.size() == 3) locked.release();
        });
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(pauses, (std::vector<long long>{5, 6, 7}));
    EXPECT_EQ(journal_mode(*db), "wal");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(trace_text(lines[2]),
              "outcome=busy attempts=1 sleep_ms=0 next_sleep_ms=5 producer=pragma_returned");
    EXPECT_EQ(trace_text(lines[3]),
              "outcome=busy attempts=2 sleep_ms=5 next_sleep_ms=6 producer=pragma_returned");
    EXPECT_EQ(trace_text(lines[4]),
              "outcome=busy attempts=3 sleep_ms=11 next_sleep_ms=7 producer=pragma_returned");
    EXPECT_EQ(trace_text(lines[5]), "outcome=wal_ready attempts=4 sleep_ms=18 producer=pragma_returned");
}

TEST(TuneConnection, ExhaustedBudgetKeepsTheRollbackJournalAndSucceeds) {
    LockedDatabase locked;
    auto db = Database::open(locked.dir.path() / "db");
    ASSERT_TRUE(db);
    long long total = 0;
    std::expected<void, SqliteError> r;
    auto lines = traced_lines(
        [&] { r = tune_connection(*db, [&](std::chrono::milliseconds p) { total += p.count(); }); });
    ASSERT_TRUE(r);
    EXPECT_EQ(total, 1900);
    ASSERT_EQ(lines.size(), 203u);
    EXPECT_EQ(trace_text(lines[201]),
              "outcome=busy attempts=200 sleep_ms=1886 next_sleep_ms=14 producer=pragma_returned");
    EXPECT_EQ(trace_text(lines[202]),
              "outcome=wal_retry_exhausted_rollback_allowed attempts=200 sleep_ms=1900 producer=pragma_busy");
    locked.release();
    EXPECT_EQ(journal_mode(*db), "delete");
}

TEST(TuneConnection, AFileThatIsNotADatabaseFailsAtOnce) {
    TempDir dir;
    std::ofstream(dir.path() / "db") << std::string(4096, 'x');
    auto db = Database::open(dir.path() / "db");
    ASSERT_TRUE(db);
    std::expected<void, SqliteError> r;
    auto lines = traced_lines(
        [&] { r = tune_connection(*db, [](auto) { FAIL() << "no pause for a hard failure"; }); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_NOTADB);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(trace_text(lines[2]), "outcome=error attempts=1 sleep_ms=0 error=" + r.error().text());
}

}  // namespace
}  // namespace vyn::store
