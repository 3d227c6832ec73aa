#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/sqlite_tuning.hpp"

#include "sqlite_test_support.hpp"
#include "store_test_support.hpp"
#include "vyn/testing/children.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace vyn::store {
namespace {

using test_support::gone_pid;
using test_support::own_pid;
using testing::TempDir;
using testing_support::trace_stage;
using testing_support::trace_text;
using testing_support::traced_lines;

void write_info(const std::filesystem::path& root, const std::string& id, const std::string& json) {
    std::filesystem::create_directories(root / id);
    std::ofstream(root / id / "info.json") << json;
}

std::vector<std::pair<std::string, std::int64_t>> rows_of(const std::filesystem::path& base) {
    std::vector<std::pair<std::string, std::int64_t>> rows;
    auto db = Database::open(registry_path(base));
    auto st = db->prepare("SELECT id, pid FROM agents ORDER BY id");
    while (st && *st->step())
        rows.emplace_back(st->column_text(0), st->column_int64(1));
    return rows;
}

TEST(AgentsRegistry, FirstRegistrationCreatesTheDatabaseInWalWithTheExactSchema) {
    TempDir base;
    ASSERT_FALSE(std::filesystem::exists(registry_path(base.path())));
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:50731", 4242, base.path()));
    auto db = Database::open(registry_path(base.path()));
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_text(0),
              "CREATE TABLE agents (\n"
              "            id TEXT PRIMARY KEY,\n"
              "            address TEXT NOT NULL,\n"
              "            pid INTEGER NOT NULL,\n"
              "            started TEXT NOT NULL\n"
              "        )");
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
    EXPECT_EQ(registry_lookup_address("ops", base.path()), "127.0.0.1:50731");
    EXPECT_EQ(registry_pid_of("ops", base.path()), 4242u);
}

TEST(AgentsRegistry, ReRegistrationReplacesTheWholeRow) {
    TempDir base;
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:1000", 11, base.path()));
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:2000", static_cast<std::uint32_t>(own_pid()), base.path()));
    EXPECT_EQ(rows_of(base.path()), (std::vector<std::pair<std::string, std::int64_t>>{{"ops", own_pid()}}));
    EXPECT_EQ(registry_lookup_address("ops", base.path()), "127.0.0.1:2000");
    auto db = Database::open(registry_path(base.path()));
    auto st = db->prepare("SELECT started FROM agents");
    ASSERT_TRUE(st && *st->step());
    // Whole seconds, not milliseconds.
    std::string started = st->column_text(0);
    EXPECT_EQ(started.size(), 10u) << started;
    auto now = std::stoll(registry_started_now());
    EXPECT_LE(std::abs(std::stoll(started) - now), 5);
}

TEST(AgentsRegistry, LookupsOfUnknownIdsAndBrokenDatabasesAreAbsent) {
    TempDir base;
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:1000", 11, base.path()));
    EXPECT_EQ(registry_lookup_address("nobody", base.path()), std::nullopt);
    EXPECT_EQ(registry_pid_of("nobody", base.path()), std::nullopt);
    EXPECT_TRUE(registry_remove("nobody", base.path()));
    // No base directory: nothing can be opened, yet the look-ups only say absent.
    auto missing = base.path() / "no" / "such";
    EXPECT_EQ(registry_pid_of("ops", missing), std::nullopt);
    EXPECT_EQ(registry_lookup_address("ops", missing), std::nullopt);
    EXPECT_FALSE(registry_insert("ops", "127.0.0.1:1", 1, missing));
    EXPECT_FALSE(std::filesystem::exists(missing));
    // A pid that does not fit 32 bits reads as absent.
    {
        auto db = Database::open(registry_path(base.path()));
        ASSERT_TRUE(db->exec("UPDATE agents SET pid = 4294967296"));
    }
    EXPECT_EQ(registry_pid_of("ops", base.path()), std::nullopt);
}

TEST(AgentsRegistry, EveryAddressInOneReadAndNoneWithoutARegistry) {
    TempDir base;
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:1000", 11, base.path()));
    ASSERT_TRUE(registry_insert("dev", "127.0.0.1:2000", 12, base.path()));
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:3000", 13, base.path()));
    EXPECT_EQ(registry_addresses(base.path()),
              (std::unordered_map<std::string, std::string>{{"ops", "127.0.0.1:3000"}, {"dev", "127.0.0.1:2000"}}));
    EXPECT_TRUE(registry_addresses(base.path() / "gone").empty());
}

TEST(AgentsRegistry, LookupTraceShowsTheStagesAndTheQueryOutcome) {
    TempDir base;
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:1000", 11, base.path()));
    std::optional<std::string> found;
    auto lines = traced_lines([&] { found = registry_lookup_address("ghost", base.path()); });
    EXPECT_EQ(found, std::nullopt);
    std::vector<std::string> stages;
    for (const auto& l : lines)
        stages.push_back(trace_stage(l));
    EXPECT_EQ(stages, (std::vector<std::string>{
                          "sqlite.lookup_address", "sqlite.lookup_address", "sqlite.open", "sqlite.open",
                          "sqlite.tune", "sqlite.tune", "sqlite.tune", "sqlite.schema", "sqlite.schema",
                          "sqlite.select_address", "sqlite.select_address", "sqlite.lookup_address"}));
    EXPECT_EQ(trace_text(lines[1]), "endpoint=ghost producer=opening_registry");
    EXPECT_EQ(trace_text(lines[3]), "outcome=Ok(())");
    EXPECT_NE(lines[7].find(" budget=sqlite_busy_handler_per_statement outcome=started"), std::string::npos);
    EXPECT_EQ(trace_text(lines[10]), "outcome=Err(Query returned no rows)");
    EXPECT_EQ(trace_text(lines[11]), "outcome=Err(Query returned no rows) producer=query_returned");

    lines = traced_lines([&] { found = registry_lookup_address("ops", base.path() / "gone"); });
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(trace_text(lines[3]).starts_with("outcome=Err(sqlite error 14 (extended 14): ")) << lines[3];
    EXPECT_TRUE(trace_text(lines.back()).starts_with("outcome=open_error error=sqlite error 14"))
        << lines.back();
}

TEST(AgentsRegistry, PruneFollowsTheEndpointRecordThenTheProcess) {
    TempDir base;
    const auto root = base.path();
    const std::uint32_t gone = gone_pid();
    write_info(root, "online-dead", R"({"status":"online"})");
    write_info(root, "unbound-dead", R"({"status":"unbound"})");
    write_info(root, "offline-alive", R"({"status":"offline"})");
    write_info(root, "garbled-alive", "{not json");
    write_info(root, "nostatus-dead", R"({"id":"nostatus-dead","status":7})");
    // No record at all: the process decides.
    for (auto [id, pid] : std::vector<std::pair<std::string, std::uint32_t>>{{"online-dead", gone},
                                                                             {"unbound-dead", gone},
                                                                             {"offline-alive", own_pid()},
                                                                             {"garbled-alive", own_pid()},
                                                                             {"nostatus-dead", gone},
                                                                             {"norecord-alive", own_pid()},
                                                                             {"norecord-dead", gone},
                                                                             {"norecord-zero", 0}}) {
        ASSERT_TRUE(registry_insert(id, "127.0.0.1:9", pid, root));
    }
    ASSERT_TRUE(registry_prune_dead(root));
    std::vector<std::string> kept;
    for (auto& [id, pid] : rows_of(root))
        kept.push_back(id);
    EXPECT_EQ(kept,
              (std::vector<std::string>{"garbled-alive", "norecord-alive", "online-dead", "unbound-dead"}));
}

TEST(AgentsRegistry, LiveLookupPrunesTheDeadRowFirst) {
    TempDir base;
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:1000", gone_pid(), base.path()));
    ASSERT_TRUE(registry_insert("dev", "127.0.0.1:2000", own_pid(), base.path()));
    EXPECT_EQ(registry_lookup_live_address("ops", base.path()), std::nullopt);
    EXPECT_EQ(registry_lookup_live_address("dev", base.path()), "127.0.0.1:2000");
    EXPECT_EQ(rows_of(base.path()).size(), 1u);
}

TEST(AgentsRegistry, OnlyARegistrationMakesTheRegistryAndALookupOnlyReads) {
    TempDir base;
    // No registry is no listener, and asking makes none.
    EXPECT_EQ(registry_lookup_live_address("ops", base.path()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(registry_path(base.path())));
    // Nor do a removal, a pid look-up or a prune of a home without one.
    EXPECT_TRUE(registry_remove("ops", base.path()));
    EXPECT_EQ(registry_pid_of("ops", base.path()), std::nullopt);
    EXPECT_TRUE(registry_prune_dead(base.path()));
    EXPECT_FALSE(std::filesystem::exists(registry_path(base.path())));
    // A file that holds no table yet is no listener either.
    ASSERT_TRUE(Database::open(registry_path(base.path())));
    EXPECT_EQ(registry_lookup_live_address("ops", base.path()), std::nullopt);
    // A row written while a listener's connection holds the file is seen.
    auto held = registry_open(base.path());
    ASSERT_TRUE(held);
    ASSERT_TRUE(registry_insert_on(*held, "dev", "127.0.0.1:2000", static_cast<std::uint32_t>(own_pid())));
    EXPECT_EQ(registry_lookup_live_address("dev", base.path()), "127.0.0.1:2000");
}

// The look-up keeps its reader on the thread, and a registry removed and made
// anew is read from the new file, never from the one that was removed.
TEST(AgentsRegistry, LiveLookupReadsTheRegistryThePathNamesNow) {
    TempDir base;
    ASSERT_TRUE(registry_insert("dev", "127.0.0.1:2000", own_pid(), base.path()));
    EXPECT_EQ(registry_lookup_live_address("dev", base.path()), "127.0.0.1:2000");
    // A row written since is seen through the kept reader.
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:3000", own_pid(), base.path()));
    EXPECT_EQ(registry_lookup_live_address("ops", base.path()), "127.0.0.1:3000");
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(registry_path(base.path()).string() + suffix);
    ASSERT_TRUE(registry_insert("dev", "127.0.0.1:4000", own_pid(), base.path()));
    EXPECT_EQ(registry_lookup_live_address("dev", base.path()), "127.0.0.1:4000");
    EXPECT_EQ(registry_lookup_live_address("ops", base.path()), std::nullopt);
}

TEST(AgentsRegistry, PruneRefusesARowWhosePidIsNotAPidAndDeletesNothing) {
    TempDir base;
    ASSERT_TRUE(registry_insert("a-dead", "127.0.0.1:1", gone_pid(), base.path()));
    ASSERT_TRUE(registry_insert("b-bad", "127.0.0.1:2", 1, base.path()));
    {
        auto db = Database::open(registry_path(base.path()));
        ASSERT_TRUE(db->exec("UPDATE agents SET pid = -3 WHERE id = 'b-bad'"));
    }
    auto r = registry_prune_dead(base.path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("-3"), std::string::npos) << r.error().text();
    EXPECT_EQ(rows_of(base.path()).size(), 2u);
}

TEST(AgentsRegistry, PruneKeepsARowRegisteredAgainUnderTheSameId) {
    // The listener registers again while the prune runs: its write is open
    // when the prune lists the rows, so the prune judges the old (dead) row
    // and its delete waits for that write to commit. The delete must then
    // not take the fresh row of the same id.
    TempDir base;
    const auto root = base.path();
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:1000", gone_pid(), root));
    auto holder = Database::open(registry_path(root));
    ASSERT_TRUE(holder);
    auto tx = ImmediateTransaction::begin(*holder);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(holder->exec(
        fmt::format("UPDATE agents SET pid = {}, address = '127.0.0.1:2000' WHERE id = 'ops'", own_pid())));

    std::expected<void, SqliteError> pruned;
    std::jthread prune([&] { pruned = registry_prune_dead(root); });
    // Time for the prune to list and judge; a slow prune that lists only
    // after the commit sees the fresh row live, which passes either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(tx->commit());
    prune.join();
    ASSERT_TRUE(pruned) << pruned.error().text();
    EXPECT_EQ(rows_of(root), (std::vector<std::pair<std::string, std::int64_t>>{{"ops", own_pid()}}));
    EXPECT_EQ(registry_lookup_address("ops", root), "127.0.0.1:2000");
}

TEST(AgentsRegistry, WorksWhileAnotherConnectionHoldsTheDatabase) {
    TempDir base;
    ASSERT_TRUE(registry_insert("ops", "127.0.0.1:1000", own_pid(), base.path()));
    auto holder = Database::open(registry_path(base.path()));
    ASSERT_TRUE(holder);
    auto tx = ImmediateTransaction::begin(*holder);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(holder->exec("UPDATE agents SET address = '127.0.0.1:1001'"));
    // WAL: a reader is not blocked by the open write transaction and sees the
    // committed row.
    EXPECT_EQ(registry_lookup_address("ops", base.path()), "127.0.0.1:1000");
    // A writer waits inside the busy timeout until the holder commits.
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_TRUE(tx->commit());
    });
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(registry_insert("dev", "127.0.0.1:2000", own_pid(), base.path()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    release.join();
    EXPECT_EQ(registry_lookup_address("ops", base.path()), "127.0.0.1:1001");
    EXPECT_EQ(rows_of(base.path()).size(), 2u);
}

TEST(AgentsRegistry, ConcurrentRegistrationsFromManyProcessesAllLand) {
    TempDir base;
    // Created first, so the children meet a WAL database; they then race.
    ASSERT_TRUE(registry_insert("seed", "127.0.0.1:1", own_pid(), base.path()));
    testing::expect_children_succeed(testing::fork_children(6, [&](int c) {
        bool ok = true;
        for (int i = 0; i < 20; ++i) {
            ok =
                ok && registry_insert(fmt::format("c{}-{}", c, i), "127.0.0.1:7", 7, base.path()).has_value();
        }
        return ok;
    }));
    EXPECT_EQ(rows_of(base.path()).size(), 121u);
}

TEST(EndpointLiveness, RecordsAreFoundWhereTheEndpointLivesAndNowhereElse) {
    TempDir base;
    const auto root = base.path();
    const std::uint32_t gone = gone_pid();
    // A worker's record sits inside its parent's directory.
    write_info(root / "ops" / "nested", "ops-w1", R"({"status":"online"})");
    EXPECT_TRUE(endpoint_is_live("ops-w1", gone, root));
    // A hostile id does not reach a record outside the root: the pid decides.
    write_info(root, "outside", R"({"status":"online"})");
    for (const char* id : {"../outside", "ops/../outside", "..", ""}) {
        EXPECT_FALSE(endpoint_is_live(id, gone, root / "ops")) << id;
        EXPECT_TRUE(endpoint_is_live(id, own_pid(), root / "ops")) << id;
    }
}

}  // namespace
}  // namespace vyn::store
