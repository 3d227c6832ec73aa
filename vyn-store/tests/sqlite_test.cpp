/*
 * Runs the SQLite wrapper against real databases, from opening a path to binding, stepping,
 * transactions and adding missing columns. A connection hands out statements through prepare, and
 * open, prepare, step and run each return a result that is tested before it is used, so a failure
 * shows up as an error value. Tests with two connections share a file in a TempDir, because a
 * database in memory is seen only by the connection that made it. The upgrade tests that expect a
 * busy database pass their own pause callback, which counts the retries and decides when the lock
 * goes away.
 */
#include "vyn/store/sqlite.hpp"
#include "vyn/store/sqlite_tuning.hpp"

#include "sqlite_test_support.hpp"
#include "store_test_support.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyn::store {
namespace {

using testing::TempDir;

TEST(SqliteUri, PathsNeverReadAsUriParameters) {
    EXPECT_EQ(sqlite_file_uri("/a/b.db"), "file:///a/b.db");
    // In a URI ? starts the parameters, # the fragment and % an escape, so they become %3F, %23
    // and %25; = is encoded as well.
    EXPECT_EQ(sqlite_file_uri("/a/x?mode=ro#f%"), "file:///a/x%3Fmode%3Dro%23f%25");
    // The path follows an empty authority, so host stays part of the path instead of being taken
    // for a machine name.
    EXPECT_EQ(sqlite_file_uri("//host/db"), "file:////host/db");
    // Encoding works byte by byte: the two UTF-8 bytes c3 a9 become %C3%A9.
    EXPECT_EQ(sqlite_file_uri("/d/\xc3\xa9 x"), "file:///d/%C3%A9%20x");
}

TEST(SqliteDatabase, OpensAFileWhoseNameLooksLikeAUri) {
    TempDir dir;
    // Without an explicit URI these characters would cut the name or set options.
    auto path = dir.path() / "odd?mode=memory#x.db";
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().text();
        ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
    }
    // With mode=memory taken as an option there would be no file, and a cut at ? would have left
    // one called odd.
    EXPECT_TRUE(std::filesystem::exists(path));
    // ReadWrite does not create, so a missing file is an error and not a new empty database.
    EXPECT_FALSE(Database::open(dir.path() / "missing.db", OpenMode::ReadWrite));
}

// SQLite makes its database file 0644 less the umask and gives -wal and -shm
// the database file's mode: under the usual 022 they would all be world-readable.
TEST(SqliteDatabase, ItsFilesArePrivateWhateverTheUmask) {
    TempDir dir;
    const mode_t saved = ::umask(022);
    auto path = dir.path() / "private.db";
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().text();
        // The -wal and -shm files exist only in WAL mode, which tuning switches on; without it the
        // stat calls below would find nothing.
        ASSERT_TRUE(tune_connection(*db));
        // The write makes SQLite create both side files, and they are checked while the connection
        // is still open.
        ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('secret')"));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st {};
            auto file = path.string() + suffix;
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            // The mask drops the file type but keeps setuid, setgid and sticky, so this is an
            // exact match.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        }
    }
    ::umask(saved);
    // A file that exists is opened as it is: its content stays.
    auto again = Database::open(path);
    ASSERT_TRUE(again);
    auto st = again->prepare("SELECT v FROM t");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_text(0), "secret");
}

// SQLite normally leaves foreign keys unchecked until a connection turns them on, so this shows
// that opening does so.
TEST(SqliteDatabase, ForeignKeysAreEnforced) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                 "CREATE TABLE c (pid INTEGER REFERENCES p(id));"));
    auto st = db->prepare("INSERT INTO c (pid) VALUES (?1)");
    ASSERT_TRUE(st);
    st->bind(1, std::int64_t{7});
    auto r = st->run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT);
    EXPECT_EQ(r.error().extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
    // The extended code carries the primary one in its low byte: 19 + 3 * 256 = 787.
    EXPECT_NE(r.error().text().find("(extended 787)"), std::string::npos) << r.error().text();
}

TEST(SqliteStatement, CachedPerConnectionAndCleanOnReuse) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT, v INTEGER, b BLOB, d REAL)"));
    for (int i = 0; i < 3; ++i) {
        // Resetting a statement in SQLite keeps its bound values, so reuse has to clear them too.
        // Rounds 1 and 2 leave ?3 unbound and must store NULL, not the blob of round 0.
        auto st = db->prepare("INSERT INTO t (k, v, b, d) VALUES (?1, ?2, ?3, ?4)");
        ASSERT_TRUE(st);
        std::vector<std::uint8_t> blob{0, 1, 2};
        st->bind(1, fmt::format("k{}", i)).bind(2, std::int64_t{i}).bind(4, 0.5);
        if (i == 0) st->bind_blob(3, blob);  // later uses must not see this binding
        ASSERT_TRUE(st->run());
    }
    // The same text gives the same prepared statement; a nested use of it while
    // borrowed gets a separate one that works too.
    auto outer = db->prepare("SELECT k, v, b, d FROM t ORDER BY v");
    ASSERT_TRUE(outer);
    auto inner = db->prepare("SELECT k, v, b, d FROM t ORDER BY v");
    ASSERT_TRUE(inner);
    ASSERT_TRUE(*outer->step());
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(outer->column_text(0), "k0");
    EXPECT_EQ(outer->column_blob(2), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_DOUBLE_EQ(outer->column_double(3), 0.5);
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(outer->column_int64(1), 1);
    EXPECT_TRUE(outer->column_is_null(2));
    // The outer statement has moved on to k1 while the inner one still stands on k0, so the two
    // share no cursor.
    EXPECT_EQ(inner->column_text(0), "k0");
}

TEST(SqliteStatement, U32ColumnRefusesWhatIsNotAProcessId) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    struct Case {
        const char* value;
        std::optional<std::uint32_t> want;
    };
    // The values are spliced in as SQL literals to get SQLite's own types. Cut to 32 bits,
    // 4294967296 would read as 0 and -1 as 4294967295; '12' is text and must not be converted.
    for (const Case& c : {Case{"0", 0u}, Case{"4294967295", 4294967295u}, Case{"4294967296", std::nullopt},
                          Case{"-1", std::nullopt}, Case{"'12'", std::nullopt}, Case{"NULL", std::nullopt}}) {
        auto st = db->prepare(fmt::format("SELECT {}", c.value));
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        auto v = st->column_u32(0);
        EXPECT_EQ(v ? std::optional<std::uint32_t>(*v) : std::nullopt, c.want) << c.value;
    }
}

TEST(SqliteStatement, EmptyTextIsEmptyNotNull) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    // SQLite binds NULL when given a null text pointer, so NOT NULL turns that mistake into a
    // failed insert.
    ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER, v TEXT NOT NULL)"));
    // A default string_view has no data pointer at all; the other two point at bytes.
    const std::string owned;
    const std::string_view texts[] = {std::string_view{}, std::string_view(""), std::string_view(owned)};
    for (std::int64_t i = 0; i < 3; ++i) {
        auto st = db->prepare("INSERT INTO t (n, v) VALUES (?1, ?2)");
        ASSERT_TRUE(st);
        auto r = st->bind(1, i).bind(2, texts[i]).run();
        ASSERT_TRUE(r) << i << ": " << r.error().text();
    }
    // typeof separates the cases: a NULL would give null here, and its length would be NULL too.
    auto st = db->prepare("SELECT n, typeof(v), length(v) FROM t ORDER BY n");
    ASSERT_TRUE(st);
    for (std::int64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->column_int64(0), i);
        EXPECT_EQ(st->column_text(1), "text") << i;
        EXPECT_EQ(st->column_int64(2), 0) << i;
    }
    EXPECT_FALSE(*st->step());
}

TEST(SqliteStatement, BindFailureIsReportedByStep) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT ?1");
    ASSERT_TRUE(st);
    // The statement has only ?1, so index 5 is out of range. bind returns the statement for
    // chaining, which leaves step to report the error.
    st->bind(5, std::int64_t{1});
    auto r = st->step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_RANGE);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
    {
        // This transaction leaves its scope without a commit, so the destructor must undo the
        // insert of 1.
        auto tx = ImmediateTransaction::begin(*db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
    }
    {
        auto tx = ImmediateTransaction::begin(*db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(tx->commit());
    }
    // The result lists the surviving values; a kept first insert would show as 1 and 2 together.
    auto st = db->prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_text(0), "2");
}

TEST(SqliteTransaction, ImmediateTakesTheWriteLockAtOnce) {
    TempDir dir;
    auto a = Database::open(dir.path() / "db");
    auto b = Database::open(dir.path() / "db");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->exec("CREATE TABLE t (v INTEGER)"));
    // The refused begin below should give up after a millisecond instead of waiting out a longer
    // timeout.
    sqlite3_busy_timeout(b->handle(), 1);
    auto held = ImmediateTransaction::begin(*a);
    ASSERT_TRUE(held);
    // A deferred transaction would begin without trouble and meet the lock only at its first
    // write.
    auto second = ImmediateTransaction::begin(*b);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_busy());
}

// Column upgrades -----------------------------------------------------------

const ColumnSpec upgraded_columns[] = {{"tag", "TEXT NOT NULL DEFAULT ''"}, {"seen", "INTEGER"}};

// Returns the column names in table order, which table_info gives in its column 1. A failed
// prepare gives an empty list.
std::vector<std::string> columns_of(Database& db) {
    std::vector<std::string> out;
    auto st = db.prepare("PRAGMA table_info(msgs)");
    while (st && *st->step())
        out.push_back(st->column_text(1));
    return out;
}

TEST(SqliteUpgrade, AddsOnlyTheMissingColumnsAndKeepsRows) {
    TempDir dir;
    auto db = Database::open(dir.path() / "db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE msgs (id INTEGER PRIMARY KEY, seen INTEGER); INSERT INTO msgs (id) VALUES (1)"));
    ASSERT_TRUE(add_missing_columns(*db, "msgs", upgraded_columns));
    // SQLite appends an added column, so tag lands after seen although the specification lists it
    // first.
    EXPECT_EQ(columns_of(*db), (std::vector<std::string>{"id", "seen", "tag"}));
    // A second connection that raced to the same upgrade finds nothing to do.
    auto other = Database::open(dir.path() / "db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(add_missing_columns(*other, "msgs", upgraded_columns));
    auto st = db->prepare("SELECT count(*), max(tag) FROM msgs");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int64(0), 1);
    EXPECT_EQ(st->column_text(1), "");
}

TEST(SqliteUpgrade, WaitsOutABusyDatabaseThenUpgrades) {
    TempDir dir;
    testing_support::ScopedEnv env("VYN_REGISTRY_BUSY_TIMEOUT_MS", "1");
    auto holder = Database::open(dir.path() / "db");
    auto db = Database::open(dir.path() / "db");
    ASSERT_TRUE(holder && db);
    ASSERT_TRUE(holder->exec("CREATE TABLE msgs (id INTEGER PRIMARY KEY)"));
    // Tuning comes before the lock is taken, because the switch to WAL needs the database free. It
    // also picks up the 1 ms timeout set above, which keeps each busy attempt short.
    ASSERT_TRUE(tune_connection(*db));
    auto lock = ImmediateTransaction::begin(*holder);
    ASSERT_TRUE(lock);
    int sleeps = 0;
    // Called in place of a real pause. The first two calls change nothing, the third releases the
    // lock, and the next attempt succeeds.
    auto sleep = [&](std::chrono::milliseconds) {
        if (++sleeps == 3) {
            ASSERT_TRUE(lock->commit());
        }
    };
    ASSERT_TRUE(add_missing_columns(*db, "msgs", upgraded_columns, sleep));
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(columns_of(*db), (std::vector<std::string>{"id", "tag", "seen"}));
}

TEST(SqliteUpgrade, FailsLoudlyWhenTheDatabaseStaysBusy) {
    TempDir dir;
    testing_support::ScopedEnv env("VYN_REGISTRY_BUSY_TIMEOUT_MS", "1");
    auto holder = Database::open(dir.path() / "db");
    auto db = Database::open(dir.path() / "db");
    ASSERT_TRUE(holder && db);
    ASSERT_TRUE(holder->exec("CREATE TABLE msgs (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(tune_connection(*db));
    std::chrono::milliseconds total{0};
    int sleeps = 0;
    std::expected<void, SqliteError> r;
    {
        // The inner scope holds the write lock through every attempt and drops it before the
        // results are checked.
        auto lock = ImmediateTransaction::begin(*holder);
        ASSERT_TRUE(lock);
        r = add_missing_columns(*db, "msgs", upgraded_columns, [&](std::chrono::milliseconds p) {
            total += p;
            ++sleeps;
        });
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_busy());
    // There is a pause after each of the 200 attempts, the last one included.
    EXPECT_EQ(sleeps, 200);
    // This adds up the pauses asked for, 9.5 ms on average; the callback does not sleep.
    EXPECT_EQ(total.count(), 1900);
    EXPECT_NE(r.error().message.find(
                  "cannot add column tag to table msgs (database still busy after 200 attempts)"),
              std::string::npos)
        << r.error().message;
    // The upgrade stopped at tag, the first missing column, and left the table as it was.
    EXPECT_EQ(columns_of(*db), (std::vector<std::string>{"id"}));
}

TEST(SqliteUpgrade, ABadDefinitionNamesTheColumn) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE msgs (id INTEGER PRIMARY KEY)"));
    const ColumnSpec bad[] = {{"n", "INTEGER PRIMARY KEY"}};  // a key cannot be added later
    // Only a busy database is worth retrying, so a call to the pause callback fails the test.
    auto r = add_missing_columns(*db, "msgs", bad, [](auto) { FAIL() << "no pause for a hard failure"; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("cannot add column n to table msgs: ")) << r.error().message;
}

}  // namespace
}  // namespace vyn::store
