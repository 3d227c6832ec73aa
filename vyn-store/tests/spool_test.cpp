/*
 * Exercises the SQLite-backed message spool through its own calls, then checks what was stored
 * with raw SQL, working in temporary directories. Rows start out waiting (delivered 0) and become
 * delivered when claimed. A claim by a holding taker also sets held, and such a row stays pending
 * until it is settled, given back, parked or found to belong to a process that is gone. The
 * helpers that read columns open a connection of their own, so they see only committed state.
 * States that are awkward to reach through calls, such as expired or orphaned rows, are set up
 * with direct UPDATE and INSERT statements or triggers, and crash behaviour with forked children.
 */
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_keep.hpp"
#include "vyn/store/spool_maintenance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store_test_support.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/children.hpp"

namespace vyn::store {
namespace {

using test_support::gone_pid;
using testing::EnvGuard;
using testing::TempDir;

std::vector<std::string> column_names(Database& db) {
    std::vector<std::string> names;
    auto st = db.prepare("PRAGMA table_info(messages)");
    while (*st->step())
        names.push_back(st->column_text(1));
    return names;
}

// One row's raw columns, for checking what an operation stored.
struct RawRow {
    // Field order must match the SELECT list in raw_row, which fills this struct by position. A
    // field added in the middle needs the same place in the query and in the initializer.
    std::int64_t delivered, deferred, ttl, ephemeral;
    std::string window, channel;
    std::optional<std::string> short_id, reply_to, taken_leg, taken_sid;
    std::optional<std::int64_t> taken_pid, taken_at_ms;
};

// Opens a connection of its own instead of sharing the test's, so a change that was never
// committed does not show up here. The row must exist: an unknown id fails the expectation below.
RawRow raw_row(const std::filesystem::path& dir, std::int64_t id) {
    auto db = spool_open(dir);
    auto st = db->prepare(
        "SELECT delivered, deferred, ttl_seconds, ephemeral, \"window\", channel, short_id, reply_to, "
        "taken_leg, "
        "taken_sid, taken_pid, taken_at_ms FROM messages WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    // Keeps NULL apart from an empty string, so a test can tell a column that was never written
    // from one written with nothing in it.
    auto opt_text = [&](int c) {
        return st->column_is_null(c) ? std::nullopt : std::optional(st->column_text(c));
    };
    auto opt_int = [&](int c) {
        return st->column_is_null(c) ? std::nullopt : std::optional(st->column_int64(c));
    };
    // The indexes follow the SELECT list: 0 to 3 are the plain integers, 4 and 5 the plain texts,
    // and 6 to 11 the columns that may be NULL.
    return RawRow{st->column_int64(0), st->column_int64(1), st->column_int64(2), st->column_int64(3),
                  st->column_text(4),  st->column_text(5),  opt_text(6),         opt_text(7),
                  opt_text(8),         opt_text(9),         opt_int(10),         opt_int(11)};
}

// Goes through spool_open, so the schema is in place before the statement runs; tests use this to
// put a trigger on messages in a directory that had no spool. The function returns void because
// ASSERT_* needs that, and a failure leaves only this helper: the calling test carries on unless
// it wraps the call in ASSERT_NO_FATAL_FAILURE.
void exec_sql(const std::filesystem::path& dir, std::string_view sql) {
    auto db = spool_open(dir);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(sql).has_value()) << sql;
}

// A spool file from before the upgrade columns: the five-column table, and
// whatever `then` runs against it.
void write_five_column_spool(const std::filesystem::path& dir, std::string_view then = {}) {
    // SQLite creates a missing database file but not a missing directory, so the directory has to
    // come first.
    std::filesystem::create_directories(dir);
    // Database::open is used here and not spool_open, because spool_open would upgrade the schema
    // and there would be no old file left to test with.
    auto db = Database::open(dir / "spool.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(
        db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                 "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
                 "DEFAULT 0)")
            .has_value());
    if (!then.empty()) {
        ASSERT_TRUE(db->exec(then).has_value()) << then;
    }
}

// Dereferencing is fine for the current time: the conversion gives an error only for a clock set
// before the epoch, which another test covers.
std::int64_t now_secs() {
    return *spool_epoch_secs(std::chrono::system_clock::now());
}

TEST(SpoolSchema, NewSpoolHasBothTablesAndEighteenColumnsInOrder) {
    TempDir tmp;
    // None of these three levels exists yet, so this also checks that opening a spool creates the
    // whole path.
    auto dir = tmp / "a/b/ep";
    auto db = spool_open(dir);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_TRUE(std::filesystem::exists(dir / "spool.db"));
    EXPECT_EQ(column_names(*db),
              (std::vector<std::string>{"id", "from_id", "body", "created_at", "ttl_seconds", "delivered",
                                        "deferred", "window", "channel", "ephemeral", "short_id", "reply_to",
                                        "taken_leg", "taken_sid", "taken_pid", "taken_at_ms", "taken_stamp",
                                        "held", "parked"}));
    // SQLite makes sqlite_sequence itself once a table is declared AUTOINCREMENT. A count of 2
    // therefore shows both that wan_seen exists and that message ids come from a counter that
    // never goes back.
    auto seq =
        db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('wan_seen', 'sqlite_sequence')");
    ASSERT_TRUE(*seq->step());
    EXPECT_EQ(seq->column_int64(0), 2);
}

TEST(SpoolSchema, FiveColumnTableIsUpgradedAndOldRowsReadDefaults) {
    TempDir tmp;
    auto dir = tmp / "ep";
    ASSERT_NO_FATAL_FAILURE(write_five_column_spool(
        dir, "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'hi', 1)"));
    auto db = spool_open(dir);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    // The old table has 5 columns and the upgrade adds 14 to it.
    EXPECT_EQ(column_names(*db).size(), 19u);
    auto r = raw_row(dir, 1);
    EXPECT_EQ(r.delivered, 0);
    EXPECT_EQ(r.deferred, 0);
    EXPECT_EQ(r.window, "default");
    EXPECT_EQ(r.channel, "any");
    EXPECT_EQ(r.ephemeral, 0);
    // Each optional is tested for holding a value, not for what it holds, so a pid of 0 or an
    // empty text would fail here as well.
    EXPECT_FALSE(r.short_id || r.reply_to || r.taken_leg || r.taken_sid || r.taken_pid || r.taken_at_ms);
    // The upgraded file takes the full insert.
    EXPECT_TRUE(spool_enqueue(dir, "x", "y").has_value());
}

// Delivered rows stay, so what runs at every poll must read only the rows it
// is about: an older file gains the two partial indexes on open, keeps every
// row, and the probe, the claim and the purge go through them.
TEST(SpoolSchema, AnOlderFileGainsThePartialIndexesAndThePollReadsThem) {
    TempDir tmp;
    auto dir = tmp / "ep";
    ASSERT_NO_FATAL_FAILURE(write_five_column_spool(
        dir, "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'hi', 1), ('old', 'ho', 2)"));
    auto db = spool_open(dir);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto names = db->prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'messages' ORDER BY name");
    std::vector<std::string> indexes;
    while (*names->step())
        indexes.push_back(names->column_text(0));
    EXPECT_EQ(indexes, (std::vector<std::string>{"messages_expiring", "messages_held", "messages_parked",
                                                 "messages_waiting"}));
    // These rows are stamped 1 and 2 seconds after the epoch, yet both still count. Their
    // ttl_seconds is 0, which means no expiry, so an upgrade must not make old mail vanish by age.
    EXPECT_EQ(*spool_count_pending(dir), 2u);
    struct Case {
        std::string_view sql, index;
    };
    // SQLite picks a partial index only when the query's WHERE clause implies the index's own
    // condition. These conditions are therefore spelled out as literals, and a query reworded so
    // that it no longer implies the index condition would fall back to scanning every delivered
    // row.
    for (const Case& c : {
             Case{"SELECT EXISTS(SELECT 1 FROM messages WHERE delivered = 0)", "messages_waiting"},
             Case{"SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id "
                  "ASC",
                  "messages_waiting"},
             Case{"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < 5",
                  "messages_expiring"},
             Case{"SELECT COUNT(*) FROM messages WHERE parked IS NOT NULL", "messages_parked"},
         }) {
        // EXPLAIN QUERY PLAN describes the statement without running it, so the DELETE case
        // removes nothing. Result column 3 holds the readable text of each step.
        auto plan = db->prepare(fmt::format("EXPLAIN QUERY PLAN {}", c.sql));
        std::string steps;
        while (*plan->step())
            steps += plan->column_text(3) + "\n";
        EXPECT_NE(steps.find(fmt::format("USING INDEX {}", c.index)), std::string::npos) << c.sql << "\n"
                                                                                         << steps;
    }
}

// Each child opens a file that still has the old columns, so the upgrades race. A process that
// comes second has to cope with columns already added by another, and a count of 6 shows that no
// child's row was lost on the way.
TEST(SpoolSchema, ManyProcessesOpeningAnOldFileAllEnqueue) {
    TempDir tmp;
    auto dir = tmp / "ep";
    ASSERT_NO_FATAL_FAILURE(write_five_column_spool(dir));
    testing::expect_children_succeed(testing::fork_children(
        6, [&](int i) { return spool_enqueue(dir, "p", std::to_string(i)).has_value(); }));
    EXPECT_EQ(*spool_count_pending(dir), 6u);
}

TEST(SpoolEnqueue, StoresWindowFlagsAndEventIds) {
    TempDir tmp;
    auto dir = tmp / "ep";
    // The ids are taken from the attributes of the EVENT tag: msg-id goes to short_id and reply-to
    // to reply_to. An attribute that is absent, or a body that is plain text, leaves the column
    // NULL.
    const std::string both = R"(<EVENT type="msg" from="a" msg-id="abcd2345" reply-to="zzzz7777">hi</EVENT>)";
    const std::string only_id = R"(<EVENT type="msg" from="a" msg-id="abcd2345">hi</EVENT>)";
    ASSERT_TRUE(spool_enqueue(dir, "a", both));
    ASSERT_TRUE(spool_enqueue(dir, "a", only_id));
    ASSERT_TRUE(spool_enqueue(dir, "", "plain text"));
    ASSERT_TRUE(spool_enqueue_active_only(dir, "vyn", "x"));
    ASSERT_TRUE(spool_enqueue_with(dir, "vyn", "y", "idle_only", "any", true));

    // Ids 1 to 5 follow the order of the enqueues above, as the spool is fresh. Row 4 shows that
    // an active_only message is also stored as deferred, which is what keeps it out of the
    // undeferred claims; idle_only in row 5 leaves deferred at 0.
    struct Case {
        std::int64_t id;
        std::optional<std::string> short_id, reply_to;
        std::string window;
        std::int64_t deferred, ephemeral;
    } cases[] = {
        {1, "abcd2345", "zzzz7777", "default", 0, 0},
        {2, "abcd2345", std::nullopt, "default", 0, 0},
        {3, std::nullopt, std::nullopt, "default", 0, 0},
        {4, std::nullopt, std::nullopt, "active_only", 1, 0},
        {5, std::nullopt, std::nullopt, "idle_only", 0, 1},
    };
    for (const auto& c : cases) {
        auto r = raw_row(dir, c.id);
        SCOPED_TRACE(c.id);
        EXPECT_EQ(r.short_id, c.short_id);
        EXPECT_EQ(r.reply_to, c.reply_to);
        EXPECT_EQ(r.window, c.window);
        EXPECT_EQ(r.deferred, c.deferred);
        EXPECT_EQ(r.ephemeral, c.ephemeral);
        EXPECT_EQ(r.ttl, 0);
        EXPECT_EQ(r.delivered, 0);
        EXPECT_FALSE(r.taken_leg || r.taken_sid || r.taken_pid || r.taken_at_ms);
    }
    // Peeking lists the deferred row too, hence 5 and not 4, and claims nothing.
    auto peek = spool_peek_pending(dir);
    ASSERT_EQ(peek->size(), 5u);
    EXPECT_EQ((*peek)[0].body, both);  // stored unchanged
    EXPECT_TRUE(std::filesystem::exists(dir / ".has-messages"));
}

// Callers settle, unclaim and park rows by id. If a deleted row's id were handed out again, a
// caller still holding the old id would change somebody else's message.
TEST(SpoolEnqueue, IdsAreNeverReusedAfterTheHighestRowIsDeleted) {
    TempDir tmp;
    auto dir = tmp / "ep";
    ASSERT_TRUE(spool_enqueue(dir, "a", "1"));
    ASSERT_TRUE(spool_enqueue(dir, "a", "2"));
    // With plain row ids the next insert would take the highest remaining id plus one, which is 2
    // again. The AUTOINCREMENT counter remembers that 2 was used and gives 3.
    exec_sql(dir, "DELETE FROM messages WHERE id = 2");
    ASSERT_TRUE(spool_enqueue(dir, "a", "3"));
    auto rows = spool_peek_pending(dir);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, 1);
    EXPECT_EQ((*rows)[1].id, 3);
}

TEST(SpoolEnqueue, UnwritableMarkerIsReportedOncePerDirectoryAndEnqueueSucceeds) {
    TempDir tmp;
    auto dir = tmp / "ep";
    ASSERT_TRUE(spool_enqueue(dir, "a", "1"));
    // A directory in its place fails the create for every user, root included.
    std::filesystem::remove(dir / ".has-messages");
    // The earlier enqueue made the marker as a file, so it has to be removed before a directory
    // can take its name.
    std::filesystem::create_directory(dir / ".has-messages");
    ::testing::internal::CaptureStderr();
    // Three failures in a row must give a single line. The captured text is compared as a whole
    // below, so a second report would break the match.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(spool_enqueue(dir, "a", "more"));
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              fmt::format(
                  "SPOOL_SENTINEL_CREATE_FAIL:{}: .has-messages create failed (IsADirectory: Is a "
                  "directory) — the drain-hint sentinel is stale; the spool row IS committed and delivery is "
                  "unaffected, but a hint-driven listener may not see it (check read-only attrib / "
                  "share-lock)\n",
                  dir.string()));
    // One row from before the marker was replaced and three from after it: a marker that can't be
    // made does not cost a message.
    EXPECT_EQ(*spool_count_pending(dir), 4u);
}

TEST(SpoolEnqueue, FailedInsertLeavesNoMarkerAndClockBeforeEpochIsAnError) {
    TempDir tmp;
    auto dir = tmp / "ep";
    // The trigger makes each insert into messages fail while the spool itself opens normally.
    exec_sql(dir, "CREATE TRIGGER no_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(spool_enqueue(dir, "a", "b").has_value());
    // The marker tells a listener that there is something to read, so it may appear only once a
    // row is stored. Otherwise it would announce mail that does not exist.
    EXPECT_FALSE(std::filesystem::exists(dir / ".has-messages"));

    // Five seconds before the epoch would be -5. Both the seconds and the milliseconds conversion
    // report an error instead of returning or wrapping a negative time.
    auto before = std::chrono::system_clock::time_point{} - std::chrono::seconds(5);
    ASSERT_FALSE(spool_epoch_secs(before).has_value());
    EXPECT_EQ(spool_epoch_secs(before).error().message, "system clock before UNIX epoch");
    EXPECT_EQ(spool_epoch_ms(before).error().message, "system clock before UNIX epoch");
}

// ---- claims ----

class SpoolClaim : public ::testing::Test {
  protected:
    TempDir tmp;
    // Built from tmp, which must stay declared above it: members are initialized in declaration
    // order.
    std::filesystem::path dir = tmp / "ep";
    // One waiting row for each delivery window, in a fixed order. The tests below name these rows
    // by their ids 1, 2 and 3, so a row added here must go last, and the expected counts change
    // with it.
    void SetUp() override {
        ASSERT_TRUE(spool_enqueue(dir, "a", "default"));                               // 1
        ASSERT_TRUE(spool_enqueue_with(dir, "a", "idle", "idle_only", "any", false));  // 2
        ASSERT_TRUE(spool_enqueue_active_only(dir, "a", "active"));                    // 3
    }
    static std::vector<std::string> bodies(const std::vector<FromBody>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(r.second);
        return out;
    }
};

// Runs each way of claiming over the same three rows. The two general claims take default and
// idle_only but leave the deferred row, while the window claim takes default alone, or default and
// active_only when its flag is true.
TEST_F(SpoolClaim, EachReaderSeesItsWindows) {
    using Bodies = std::vector<std::string>;
    auto taker = spool_taker_self(SpoolTakerLeg::HookPoll);
    struct Reader {
        const char* name;
        std::function<Bodies()> claim;
        Bodies expected;
    } readers[] = {
        {"drain_all", [&] { return bodies(*spool_drain_all(dir, taker)); }, {"default", "idle"}},
        {"claim_undeferred",
         [&] {
             // A failed claim gives an empty list, so it shows up as a mismatch with the expected
             // bodies and its missing value is never read.
             Bodies out;
             auto claimed = spool_claim_undeferred(dir, taker);
             if (!claimed) return out;
             for (const auto& m : claimed.value())
                 out.push_back(m.body);
             return out;
         },
         {"default", "idle"}},
        {"window default", [&] { return bodies(*spool_claim_window(dir, false, taker)); }, {"default"}},
        {"window with active",
         [&] { return bodies(*spool_claim_window(dir, true, taker)); },
         {"default", "active"}},
    };
    for (auto& r : readers) {
        SCOPED_TRACE(r.name);
        // Puts all three rows back to waiting, since the reader before may have claimed them. Only
        // delivered is reset; the taker columns keep their last values, which does not affect who
        // may claim.
        exec_sql(dir, "UPDATE messages SET delivered = 0");
        EXPECT_EQ(r.claim(), r.expected);
    }
}

TEST_F(SpoolClaim, TakerIsRecordedAndClaimNextLeavesItNull) {
    // The middle argument is the session id stored in taken_sid. Passing none must leave NULL
    // there while the leg, pid and time are still recorded.
    auto taker = spool_taker(SpoolTakerLeg::IdleInject, std::nullopt, 4242);
    auto rows = spool_drain_all(dir, taker);
    ASSERT_EQ(bodies(*rows), (std::vector<std::string>{"default", "idle"}));
    for (std::int64_t id : {1, 2}) {
        auto r = raw_row(dir, id);
        EXPECT_EQ(r.delivered, 1);
        EXPECT_EQ(r.taken_leg, "idle-inject");
        EXPECT_EQ(r.taken_sid, std::nullopt);
        EXPECT_EQ(r.taken_pid, 4242);
        EXPECT_EQ(r.taken_at_ms, static_cast<std::int64_t>(taker.at_ms));
    }
    // Unlike the drain above, this call takes the deferred row as well, and it has no taker to
    // record.
    auto next = spool_claim_next(dir);
    // There are two levels to check: the outer one says whether the call worked, the inner one
    // whether a row was waiting. An empty spool is thus a success with no row, as the last line of
    // this test expects.
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ((*next)->second, "active");
    auto r = raw_row(dir, 3);
    EXPECT_EQ(r.delivered, 1);
    EXPECT_FALSE(r.taken_leg || r.taken_pid || r.taken_at_ms);
    EXPECT_EQ(spool_claim_next(dir)->has_value(), false);
}

TEST_F(SpoolClaim, UnclaimedRowComesBackFirstWithTakerCleared) {
    auto claimed = spool_claim_undeferred(dir, spool_taker_self(SpoolTakerLeg::NativeInject));
    ASSERT_EQ(claimed->size(), 2u);
    ASSERT_TRUE(spool_enqueue(dir, "b", "later"));
    // Gives back only the second claimed row, id 2. Row 1 stays delivered and must not turn up in
    // the drain below.
    ASSERT_TRUE(spool_unclaim(dir, {(*claimed)[1].id}));
    auto r = raw_row(dir, 2);
    EXPECT_EQ(r.delivered, 0);
    EXPECT_FALSE(r.taken_leg || r.taken_pid || r.taken_at_ms);
    // Rows come out in id order, so the returned row 2 precedes row 4, although row 4 was waiting
    // before row 2 came back. Row 3 is deferred and stays behind.
    EXPECT_EQ(bodies(*spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::RelayBacklog))),
              (std::vector<std::string>{"idle", "later"}));
}

// ---- holding claims ----

struct HeldColumns {
    std::int64_t delivered = 0, held = 0;
    std::optional<std::int64_t> taken_pid, taken_stamp;
};

// Like raw_row, but for the columns that say who holds a row: held, and the pid and start stamp
// that together identify the holding process.
HeldColumns held_columns(const std::filesystem::path& dir, std::int64_t id) {
    auto db = spool_open(dir);
    auto st = db->prepare("SELECT delivered, held, taken_pid, taken_stamp FROM messages WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    auto opt_int = [&](int c) {
        return st->column_is_null(c) ? std::nullopt : std::optional(st->column_int64(c));
    };
    return HeldColumns{st->column_int64(0), st->column_int64(1), opt_int(2), opt_int(3)};
}

TEST_F(SpoolClaim, AHoldingClaimKeepsRowsUntilSettledOrGivenBack) {
    // A holding taker carries the start stamp of its process as well as the pid, because a pid
    // alone can be reused by a later process.
    auto holder = spool_taker_holding(SpoolTakerLeg::RelayBacklog);
    ASSERT_TRUE(holder.stamp.has_value());
    auto db = spool_open(dir);
    ASSERT_TRUE(db);
    auto claimed = spool_claim_undeferred(*db, holder);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->size(), 2u);
    auto row = held_columns(dir, 1);
    EXPECT_EQ(row.delivered, 1);
    EXPECT_EQ(row.held, 1);
    EXPECT_EQ(row.taken_pid, ::getpid());
    EXPECT_EQ(row.taken_stamp, static_cast<std::int64_t>(*holder.stamp));

    // Held rows are nobody else's while this process lives, and still count
    // as not written out.
    EXPECT_TRUE(spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::HookPoll))->empty());
    // Not even the same holder gets its rows twice: a second claim by it finds nothing until a row
    // is given back.
    EXPECT_TRUE(spool_claim_undeferred(*db, holder)->empty());
    // Two held rows plus the deferred one that was never claimed.
    EXPECT_EQ(*spool_count_pending(dir), 3u);

    // Settled: delivered for good. Given back: waiting again.
    const std::int64_t first = (*claimed)[0].id, second = (*claimed)[1].id;
    ASSERT_TRUE(spool_settle(*db, std::vector<std::int64_t>{first}));
    ASSERT_TRUE(spool_give_back(*db, std::vector<std::int64_t>{second}));
    EXPECT_EQ(held_columns(dir, first).held, 0);
    EXPECT_EQ(held_columns(dir, first).delivered, 1);
    EXPECT_EQ(held_columns(dir, second).delivered, 0);
    EXPECT_FALSE(held_columns(dir, second).taken_stamp);
    EXPECT_EQ(*spool_count_pending(dir), 2u);
    // A settled row is not given back, nor a waiting one settled.
    ASSERT_TRUE(spool_give_back(*db, std::vector<std::int64_t>{first}));
    // Both calls succeed without changing anything, because each acts only on rows that are still
    // held. Without that condition a late give-back would deliver a settled message a second time,
    // and a late settle would swallow a waiting one.
    ASSERT_TRUE(spool_settle(*db, std::vector<std::int64_t>{second}));
    EXPECT_EQ(held_columns(dir, first).delivered, 1);
    EXPECT_EQ(held_columns(dir, second).delivered, 0);
    EXPECT_EQ(bodies(*spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::HookPoll))),
              (std::vector<std::string>{"idle"}));
}

// Covers how a claim decides whether a holder is gone. A live pid with a matching stamp, or with
// no stamp to compare, keeps its row; a dead pid, a stamp that differs or no pid at all releases
// it.
TEST_F(SpoolClaim, RowsHeldByAProcessThatIsGoneWaitAgainAtTheNextClaim) {
    // The stamp of this very process, so that adding 1 to it below describes another process that
    // had the same pid.
    const auto own_stamp = static_cast<std::int64_t>(*sys::process_start_stamp(::getpid()));
    struct Case {
        const char* name;
        std::string pid, stamp;
        bool comes_back;
    } cases[] = {
        {"this process", std::to_string(::getpid()), std::to_string(own_stamp), false},
        {"this process, no stamp", std::to_string(::getpid()), "NULL", false},
        {"a gone process", std::to_string(gone_pid()), "NULL", true},
        {"a later process under the same id", std::to_string(::getpid()), std::to_string(own_stamp + 1),
         true},
        {"no process named", "NULL", "NULL", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec_sql(dir, fmt::format("UPDATE messages SET delivered = 1, held = 1, taken_leg = 'relay-backlog', "
                                  "taken_pid = {}, taken_stamp = {} WHERE id = 1",
                                  c.pid, c.stamp));
        // Takes the other two rows out of play, so anything the drain returns can only be row 1.
        // They are delivered without being held, and such rows are not brought back.
        exec_sql(dir, "UPDATE messages SET delivered = 1 WHERE id IN (2, 3)");
        auto got = spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::HookPoll));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(bodies(*got),
                  c.comes_back ? std::vector<std::string>{"default"} : std::vector<std::string>{});
        // When the row comes back, the same drain claims it at once with a taker that does not
        // hold, which leaves held at 0. When it does not, the original hold must be untouched.
        EXPECT_EQ(held_columns(dir, 1).held, c.comes_back ? 0 : 1);
    }
}

TEST_F(SpoolClaim, ALiveMessageStoredHeldIsDroppedWhenWrittenOrComesBackWhenItsHolderIsGone) {
    // Clears the fixture's three rows from the pending count but leaves them in the table, which
    // is why the audit below expects 3.
    exec_sql(dir, "UPDATE messages SET delivered = 1");
    auto db = spool_open(dir);
    ASSERT_TRUE(db);
    auto holder = spool_taker_holding(SpoolTakerLeg::RelayBacklog);
    auto body = std::string("<EVENT type=\"msg\" from=\"a\" msg-id=\"ABCD\">live</EVENT>");
    // Stores the message already claimed and held, so there is no moment at which another reader
    // could take it.
    auto id = spool_insert_held(*db, "a", body, holder);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(held_columns(dir, *id).held, 1);
    EXPECT_EQ(raw_row(dir, *id).short_id, "ABCD");
    EXPECT_EQ(*spool_count_pending(dir), 1u);
    EXPECT_TRUE(spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::HookPoll))->empty());
    // The third argument lists rows to delete once written, where the second lists rows to keep as
    // delivered. The live row was stored only to survive a crash of its holder, so nothing of it
    // stays behind.
    ASSERT_TRUE(spool_settle(*db, {}, std::vector<std::int64_t>{*id}));
    EXPECT_EQ(*spool_count_pending(dir), 0u);
    EXPECT_EQ(spool_audit(dir)->size(), 3u) << "the written live row is gone";

    // The pid alone is changed and the stamp is still this process's own. A dead pid is enough to
    // release the row, and the drain below recovers and delivers it in one call.
    holder.pid = gone_pid();
    auto orphan = spool_insert_held(*db, "a", "orphan", holder);
    ASSERT_TRUE(orphan);
    EXPECT_EQ(bodies(*spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::HookPoll))),
              std::vector<std::string>{"orphan"});
}

TEST_F(SpoolClaim, EmptyListsOpenNothing) {
    // Opening a spool creates its directory, so a directory that is still absent afterwards shows
    // that empty lists return before any open.
    auto missing = tmp / "none";
    EXPECT_TRUE(spool_unclaim(missing, {}));
    EXPECT_TRUE(spool_mark_delivered(missing, {}));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SpoolClaim, MarkDeliveredAndCounts) {
    EXPECT_EQ(*spool_count_pending(dir), 3u);
    // Leaves out row 3, the deferred one. After rows 1 and 3 are marked, both counts come down to
    // row 2.
    EXPECT_EQ(*spool_count_pending_undeferred(dir), 2u);
    ASSERT_TRUE(spool_mark_delivered(dir, {1, 3}));
    EXPECT_EQ(*spool_count_pending(dir), 1u);
    EXPECT_EQ(*spool_count_pending_undeferred(dir), 1u);
    // Marking a row delivered records no taker, unlike a claim.
    EXPECT_FALSE(raw_row(dir, 1).taken_leg.has_value());
}

TEST_F(SpoolClaim, ExpiryKeepsARowAtItsLastSecond) {
    exec_sql(dir, "DELETE FROM messages");
    auto now = now_secs();
    // A row expires when created_at + ttl_seconds is less than now. The first comes to now - 1 and
    // is gone. The second comes to now + 5 and stays, with five seconds to spare on a slow
    // machine. The third comes to now - 40 and is gone although it was delivered.
    exec_sql(dir, fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                              "('a', 'expired', {0} - 61, 60), ('a', 'edge', {0} - 60 + 5, 60), "
                              "('a', 'taken-expired', {0} - 100, 60)",
                              now));
    exec_sql(dir, "UPDATE messages SET delivered = 1 WHERE body = 'taken-expired'");
    EXPECT_EQ(*spool_count_pending(dir), 1u);
    auto peek = spool_peek_pending(dir);
    ASSERT_EQ(peek->size(), 1u);
    EXPECT_EQ((*peek)[0].body, "edge");
    EXPECT_EQ(spool_audit(dir)->size(), 1u);  // the taken expired row went too
}

TEST_F(SpoolClaim, FailedCommitLeavesEveryRowWaiting) {
    // A deferred foreign key fails only at COMMIT, after every row was marked.
    exec_sql(dir,
             "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
             "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
             "CREATE TRIGGER poison AFTER UPDATE OF delivered ON messages BEGIN INSERT INTO child VALUES "
             "(99); END");
    // Marking a row fires the trigger, which inserts a child row pointing at parent 99, and there
    // is none. The check is deferred, so the updates succeed and only the commit fails. This
    // relies on the spool's connections enforcing foreign keys, which SQLite leaves off by
    // default.
    auto claimed = spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::HookPoll));
    ASSERT_FALSE(claimed.has_value());
    // Has to go before the last drain, which would otherwise fail at its commit in the same way.
    exec_sql(dir, "DROP TRIGGER poison");
    EXPECT_EQ(*spool_count_pending(dir), 3u);
    EXPECT_FALSE(raw_row(dir, 1).taken_leg.has_value());
    EXPECT_EQ(spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::HookPoll))->size(), 2u);
}

// Checks that a claim which can't get the write lock reports busy, so that a caller can tell "try
// again" from a real failure and from an empty spool.
TEST_F(SpoolClaim, BusySpoolFailsTheClaimAndMarksNothing) {
    EnvGuard env;
    // Set before the claim is tried, so that it gives up after a short wait for the lock.
    env.set("VYN_REGISTRY_BUSY_TIMEOUT_MS", "50");
    auto holder = spool_open(dir);
    {
        // An immediate transaction takes the write lock when it begins, without having to write
        // anything. The inner braces end it, and so free the lock, before the enqueue below.
        auto tx = ImmediateTransaction::begin(*holder);
        ASSERT_TRUE(tx.has_value());
        auto claimed = spool_drain_all(dir, spool_taker_self(SpoolTakerLeg::HookPoll));
        ASSERT_FALSE(claimed.has_value());
        EXPECT_TRUE(claimed.error().is_busy());
    }
    // The failed claim holds no lock afterwards: a writer gets straight in.
    EXPECT_TRUE(spool_enqueue(dir, "a", "after"));
    EXPECT_EQ(*spool_count_pending(dir), 4u);
}

// ---- dedup and maintenance ----

TEST(SpoolWan, OnceMarkContains) {
    TempDir tmp;
    auto dir = tmp / "ep";
    // True means that the message was spooled, false that its id had been seen before.
    EXPECT_EQ(*spool_enqueue_wan_once(dir, "peer", "m", "op-1"), true);
    // The pause makes a second touch of the marker visible as a later modification time. A
    // duplicate stores nothing, so it must not wake a listener either.
    auto marker_time = std::filesystem::last_write_time(dir / ".has-messages");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(*spool_enqueue_wan_once(dir, "peer", "m", "op-1"), false);
    EXPECT_EQ(std::filesystem::last_write_time(dir / ".has-messages"), marker_time);
    EXPECT_EQ(*spool_count_pending(dir), 1u);
    // Enqueueing and marking share one record of ids, so an id spooled by one is already known to
    // the other.
    EXPECT_EQ(*wan_seen_mark(dir, "op-1"), false);
    EXPECT_EQ(*wan_seen_contains(dir, "op-1"), true);

    EXPECT_EQ(*wan_seen_mark(dir, "op-2"), true);
    EXPECT_EQ(*wan_seen_mark(dir, "op-2"), false);
    // A delivered id spools nothing when it comes again.
    EXPECT_EQ(*spool_enqueue_wan_once(dir, "peer", "m", "op-2"), false);
    EXPECT_EQ(*spool_count_pending(dir), 1u);
}

// The shown ids are bounded per sender: one sender's many ids push out only
// its own, and all senders' together are held to a bound of their own.
TEST(SpoolShown, EachSendersNewestAreKeptAndAFloodForgetsOnlyItsOwn) {
    TempDir tmp;
    auto db = spool_open(tmp / "ep");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    // The last two arguments are the bounds: at most 3 ids for one sender and at most 100 for all
    // senders together.
    ASSERT_TRUE(spool_shown_record(*db, "alice", "A", 3, 100));
    // Ten ids against a bound of 3 leave m7, m8 and m9, which is the i >= 7 test below. The first
    // sender's only id is older than all of them and survives, as it counts against its own bound.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(spool_shown_record(*db, "mallory", fmt::format("m{}", i), 3, 100));
    EXPECT_EQ(*spool_shown_contains(*db, "alice", "A"), true);
    // Ids are looked up per sender, so one sender can't make another's id look already shown.
    EXPECT_EQ(*spool_shown_contains(*db, "mallory", "A"), false);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(*spool_shown_contains(*db, "mallory", fmt::format("m{}", i)), i >= 7) << i;
    // Past the bound of all senders' rows the oldest go, whoever's they are.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(spool_shown_record(*db, fmt::format("s{}", i), "x", 3, 4));
    EXPECT_EQ(*spool_shown_contains(*db, "alice", "A"), false);
    EXPECT_EQ(*spool_shown_contains(*db, "s5", "x"), true);
}

// The step a child process dies at, inside spool_enqueue_wan_once.
// The record of a delivered id is committed without a flush of its own, and
// the connection it ran on flushes its later commits as before: a message the
// receiver spools after it on the same connection is as durable as ever.
TEST(SpoolWan, MarkLeavesTheConnectionsFlushAsItWas) {
    TempDir tmp;
    auto dir = tmp / "ep";
    auto db = spool_open(dir);
    ASSERT_TRUE(db);
    auto synchronous = [&] {
        auto st = db->prepare("PRAGMA synchronous");
        EXPECT_TRUE(st);
        auto row = st->step();
        EXPECT_TRUE(row && *row);
        return st->column_int64(0);
    };
    const auto before = synchronous();
    ASSERT_EQ(before, 2);  // FULL: what a spooled message is committed with
    EXPECT_EQ(*wan_seen_mark(*db, "op-1"), true);
    EXPECT_EQ(synchronous(), before);
    // The second mark finds the id already there. That path must put the setting back too, not
    // only the one that inserts.
    EXPECT_EQ(*wan_seen_mark(*db, "op-1"), false);
    EXPECT_EQ(synchronous(), before);
    // Seen from another connection as soon as it returns.
    EXPECT_EQ(*wan_seen_contains(dir, "op-1"), true);
}

// A kept connection is handed out again only while the path names the file
// it holds: an endpoint removed and made anew gets a connection to its new
// spool, never one that reads and writes the file that was removed.
TEST(SpoolKeep, HandsOutTheConnectionOnlyWhileThePathNamesItsFile) {
    TempDir tmp;
    auto dir = tmp / "ep";
    SpoolKeep keep;
    auto first = keep.open(dir);
    ASSERT_TRUE(first);
    EXPECT_EQ(*wan_seen_mark(**first, "op-1"), true);
    auto again = keep.open(dir);
    ASSERT_TRUE(again);
    // Compares the pointers, so it checks for the same connection object and not merely for one to
    // the same file.
    EXPECT_EQ(*again, *first);  // the same connection, not opened again

    // On POSIX systems an open file outlives its name, so the kept connection would go on working
    // without an error. The new spool at the same path is what exposes a stale one: op-1 was
    // recorded only in the removed file.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(spool_enqueue(dir, "peer", "made anew"));
    auto fresh = keep.open(dir);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*wan_seen_contains(**fresh, "op-1"), false);
    EXPECT_EQ(*wan_seen_mark(**fresh, "op-2"), true);
    // What it wrote is in the file at the path.
    EXPECT_EQ(*wan_seen_contains(dir, "op-2"), true);
    // Only the message enqueued after the removal; the mark for op-2 adds an id but no message.
    EXPECT_EQ(*spool_count_pending(dir), 1u);

    // Another endpoint's spool is another connection.
    auto other = keep.open(tmp / "other");
    ASSERT_TRUE(other);
    EXPECT_EQ(*wan_seen_contains(**other, "op-2"), false);
}

// The name of the step to die at. The parent sets it before forking and the child inherits the
// value, which is how it reaches the plain function passed as the hook.
const char* wan_die_at = "";
void die_at_step(std::string_view step) {
    // Compares the text and not the pointers. SIGKILL can't be caught, so no destructor or
    // rollback runs in the child, and what is left is exactly what SQLite had on file at that
    // step.
    if (step == wan_die_at) ::raise(SIGKILL);
}

// A receiver killed at any step before the commit leaves neither the id nor
// the message, so the retry spools it; killed after it, the retry is a duplicate.
TEST(SpoolWan, AReceiverKilledMidEnqueueLeavesTheIdFreeUntilCommitted) {
    for (const char* step : {"recorded", "inserted", "committed"}) {
        TempDir tmp;
        auto dir = tmp / "ep";
        // Creates the schema beforehand, so the child dies inside the enqueue and not while
        // setting up. The result is a temporary that is gone before the fork, as a SQLite
        // connection must not be carried into a child process.
        ASSERT_TRUE(spool_open(dir).has_value());
        wan_die_at = step;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)spool_enqueue_wan_once(dir, "peer", "m", "op-1", die_at_step);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child whose hook never matched would leave through _exit(0), so this also catches a
        // step that was renamed or is no longer reached.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
        const bool committed = std::string_view(step) == "committed";
        EXPECT_EQ(*wan_seen_contains(dir, "op-1"), committed) << step;
        EXPECT_EQ(*spool_enqueue_wan_once(dir, "peer", "m", "op-1"), !committed) << step;
        // One message in either case: for "recorded" and "inserted" it comes from the retry, for
        // "committed" from the child, with the retry refused as a duplicate.
        EXPECT_EQ(*spool_count_pending(dir), 1u) << step;
    }
}

TEST(SpoolWan, FailedMessageInsertRecordsNoId) {
    TempDir tmp;
    auto dir = tmp / "ep";
    exec_sql(dir, "CREATE TRIGGER no_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(spool_enqueue_wan_once(dir, "peer", "m", "op-1").has_value());
    // The id and the message must be stored together or not at all. If the id stayed behind, the
    // sender's retry would be taken for a duplicate and the message would be lost.
    EXPECT_EQ(*wan_seen_contains(dir, "op-1"), false);
}

TEST(SpoolMaintenance, RewriteDropPurge) {
    TempDir tmp;
    auto dir = tmp / "ep";
    ASSERT_TRUE(spool_enqueue(dir, "a", R"(<EVENT type="msg" msg-id="aaaa2222">x</EVENT>)"));  // 1
    ASSERT_TRUE(spool_enqueue(dir, "a", "taken"));                                             // 2
    ASSERT_TRUE(spool_mark_delivered(dir, {2}));
    // Only a waiting row can be rewritten: the delivered row 2 and the unknown id 99 below give
    // false, which is not an error. The short id stays the one from the first insert although the
    // new body carries another, so lookups by the original id still find the row.
    EXPECT_EQ(*spool_rewrite_body(dir, 1, R"(<EVENT type="msg" msg-id="bbbb3333">y</EVENT>)"), true);
    EXPECT_EQ(raw_row(dir, 1).short_id, "aaaa2222");
    EXPECT_EQ(*spool_rewrite_body(dir, 2, "new"), false);
    EXPECT_EQ(*spool_rewrite_body(dir, 99, "new"), false);

    TempDir tmp2;
    auto eph = tmp2 / "ep";
    for (auto w : {"default", "idle_only", "active_only"})
        ASSERT_TRUE(spool_enqueue_with(eph, "v", w, w, "any", true));
    ASSERT_TRUE(spool_enqueue(eph, "v", "durable"));
    // Four rows go in, three of them ephemeral, but only two are dropped and two are still
    // pending. Being ephemeral is therefore not enough on its own.
    EXPECT_EQ(*spool_drop_ephemeral(eph), 2u);
    EXPECT_EQ(*spool_count_pending(eph), 2u);

    TempDir tmp3;
    auto purge = tmp3 / "ep";
    ASSERT_TRUE(spool_enqueue(purge, "", "anon"));
    ASSERT_TRUE(spool_enqueue(purge, "", "anon-taken"));
    ASSERT_TRUE(spool_enqueue(purge, "vyn-engine-room", "brief"));
    ASSERT_TRUE(spool_mark_delivered(purge, {2}));
    // The empty name is matched as a sender like any other and is not a wildcard. Two rows have
    // it, and with one of them marked delivered there is one left to purge; the audit still lists
    // two of the three rows.
    EXPECT_EQ(*spool_purge_sender(purge, ""), 1u);
    EXPECT_EQ(spool_audit(purge)->size(), 2u);
}

TEST(SpoolMaintenance, AuditRowsAndJson) {
    TempDir tmp;
    auto dir = tmp / "ep";
    // An audit is a read: an endpoint without a spool lists nothing and gets nothing.
    EXPECT_TRUE(spool_audit(dir)->empty());
    EXPECT_FALSE(std::filesystem::exists(dir));
    ASSERT_TRUE(spool_enqueue(dir, "a", "1"));
    ASSERT_TRUE(spool_enqueue(dir, "b", "2"));
    ASSERT_TRUE(spool_enqueue(dir, "c", "3"));
    // Takes row 1 without recording a taker, which gives the case of a delivered row whose taken_*
    // fields are all null.
    ASSERT_TRUE(spool_claim_next(dir));
    exec_sql(dir,
             "UPDATE messages SET delivered = 1, taken_leg = 'hook-poll', taken_pid = 4294967297, "
             "taken_at_ms = 1700000000000 WHERE id = 3");
    auto rows = spool_audit(dir);
    ASSERT_EQ(rows->size(), 3u);
    // Compares the whole text, so it pins the key order, the key "from" for the sender, and that
    // absent values are written as null and not left out.
    EXPECT_EQ(
        proto::encode_record((*rows)[1]).dump(),
        R"({"id":2,"from":"b","delivered":false,"taken_leg":null,"taken_sid":null,"taken_pid":null,"taken_at_ms":null})");
    EXPECT_EQ(
        proto::encode_record((*rows)[0]).dump(),
        R"({"id":1,"from":"a","delivered":true,"taken_leg":null,"taken_sid":null,"taken_pid":null,"taken_at_ms":null})");
    // The stored pid is 4294967297, which is 2 to the power of 32 plus 1. Kept to 32 bits it
    // becomes 1, while the time in milliseconds needs the wider type and comes through whole.
    EXPECT_EQ((*rows)[2].taken_pid, 1u);
    EXPECT_EQ((*rows)[2].taken_at_ms, 1700000000000u);
}

TEST(SpoolMaintenance, ShortIdLookupsCreateNothing) {
    TempDir tmp;
    auto missing = tmp / "none";
    // The pair is the number of rows and how many of them have a short id: nothing at all here,
    // and 2 and 1 further down, where only one of two messages carries a msg-id.
    EXPECT_EQ(*spool_short_id_stats(missing), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_FALSE(spool_find_by_short_id(missing, "abcd2345")->has_value());
    EXPECT_FALSE(std::filesystem::exists(missing));

    auto dir = tmp / "ep";
    ASSERT_TRUE(spool_enqueue(dir, "a", R"(<EVENT type="msg" msg-id="abcd2345" reply-to="r">x</EVENT>)"));
    ASSERT_TRUE(spool_enqueue(dir, "a", "plain"));
    EXPECT_EQ(*spool_short_id_stats(dir), std::make_pair(std::uint64_t{2}, std::uint64_t{1}));
    auto found = spool_find_by_short_id(dir, "abcd2345");
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->from_id, "a");
    EXPECT_EQ((*found)->reply_to, "r");
    EXPECT_FALSE((*found)->delivered);
    EXPECT_FALSE(spool_find_by_short_id(dir, "zzzz9999")->has_value());
}

// A message whose typing outlasts its sender's wait: a drain's claimed row,
// which the drain holds while it tries, is taken over where it is (no second
// row), a direct send's is stored anew as
// held; settling writes it out or lets it wait again, and parking keeps it,
// delivered to no claim, with its reason found by short id.
TEST(SpoolHold, ClaimedRowsAreTakenOverAndSettledOrParkedInPlace) {
    TempDir tmp;
    auto dir = tmp / "ep";
    ASSERT_TRUE(spool_enqueue(dir, "alice", "<EVENT type=\"msg\" from=\"alice\" msg-id=\"AAAA2222\">one</EVENT>"));
    // Claimed with a holding taker, as a drain does while it is still trying to deliver. The row
    // is delivered and held at this point.
    auto claimed = spool_claim_undeferred(dir, spool_taker_holding(SpoolTakerLeg::IdleInject));
    ASSERT_TRUE(claimed && claimed->size() == 1u);
    const std::int64_t first = claimed->front().id;
    const auto taker = spool_taker_holding(SpoolTakerLeg::IdleInject);

    // The row is there to be taken over, so the sender and body passed along are not needed and
    // the same id comes back. They matter only when a row has to be stored anew, as in the second
    // call below.
    auto held = spool_hold(dir, first, "alice", "unused", taker);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, first);
    // Held rows are not written out: pending, but no claim takes them.
    EXPECT_EQ(*spool_count_pending(dir), 1u);
    EXPECT_TRUE(spool_claim_undeferred(dir, spool_taker_self(SpoolTakerLeg::IdleInject))->empty());
    // True means that the message was written out, so the row counts as delivered. The call with
    // false further down puts its row back to waiting.
    ASSERT_TRUE(spool_settle_held(dir, first, true));
    EXPECT_EQ(*spool_count_pending(dir), 0u);
    // A row the spool does not hold (a drain's claim that is gone): a new row holds it.
    auto again = spool_hold(dir, first + 100, "alice", "<EVENT type=\"msg\" from=\"alice\" msg-id=\"BBBB3333\">two</EVENT>", taker);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, first);
    ASSERT_TRUE(spool_settle_held(dir, *again, false));
    auto waiting = spool_claim_undeferred(dir, spool_taker_self(SpoolTakerLeg::IdleInject));
    ASSERT_TRUE(waiting && waiting->size() == 1u);
    EXPECT_EQ(waiting->front().id, *again);

    EXPECT_EQ(spool_parked_tally(dir)->count, 0u);
    // Row "again" is delivered by the claim just above, with no hold left on it. Parking still
    // works on it and takes it out of the pending count, with the reason kept for its sender.
    ASSERT_TRUE(spool_park(dir, *again, "the terminal closed"));
    EXPECT_EQ(*spool_count_pending(dir), 0u);
    EXPECT_EQ(spool_parked_reason(dir, "BBBB3333")->value_or(""), "the terminal closed");
    // The call succeeds but has no reason to give: this message was written out and never parked.
    EXPECT_FALSE(spool_parked_reason(dir, "AAAA2222")->has_value());
    // Stores a message that is parked from the start, for when there is no row yet to park.
    auto stored = spool_insert_parked(dir, "bob", "<EVENT type=\"msg\" from=\"bob\" msg-id=\"CCCC4444\">x</EVENT>", "cut");
    ASSERT_TRUE(stored);
    EXPECT_EQ(spool_parked_reason(dir, "CCCC4444")->value_or(""), "cut");
    // Both parked rows counted, the latest named; the delivered one is not.
    auto tally = spool_parked_tally(dir);
    ASSERT_TRUE(tally) << tally.error().text();
    EXPECT_EQ(tally->count, 2u);
    EXPECT_EQ(tally->latest_short_id, "CCCC4444");
    // Two messages are parked and none is waiting, so a claim comes back empty. A parked message
    // must not be typed later on, after its sender has been told why it stopped.
    EXPECT_TRUE(spool_claim_undeferred(dir, spool_taker_self(SpoolTakerLeg::IdleInject))->empty());
}

}  // namespace
}  // namespace vyn::store
