// What the spool's rules cost next to a bare SQLite insert into a table of the
// same shape in the same directory kind: the per-operation open (tuning and
// schema check), the EVENT attribute copy, the marker touch, and the claim's
// read probe plus immediate transaction.

#include "vyn/store/spool.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vyn/store/sqlite_tuning.hpp"

namespace {

using namespace vyn::store;

const std::string body =
    R"(<EVENT type="msg" from="alice" msg-id="abcd2345">a short note to the agent</EVENT>)";

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-spool-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The floor: one open, WAL connection kept, one cached INSERT per message.
void BM_BareSqliteInsert(benchmark::State& state) {
    ScratchDir dir;
    auto db = Database::open(dir.path / "spool.db");
    (void)tune_connection(*db);
    (void)db->exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT "
        "NULL, "
        "created_at INTEGER NOT NULL)");
    for (auto _ : state) {
        auto st = db->prepare("INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)");
        benchmark::DoNotOptimize(st->bind(1, "alice").bind(2, body).bind(3, std::int64_t{1}).run());
    }
}
BENCHMARK(BM_BareSqliteInsert);

// The spool's insert on a kept connection: the EVENT parse and the full row.
void BM_SpoolInsertKeptConnection(benchmark::State& state) {
    ScratchDir dir;
    auto db = spool_open(dir.path);
    SpoolNewMessage m{"alice", body, std::string(window_default), std::string(channel_any), 1, false};
    for (auto _ : state)
        benchmark::DoNotOptimize(spool_insert(*db, m));
}
BENCHMARK(BM_SpoolInsertKeptConnection);

// What a sender pays: open, tune, schema check, insert, marker.
void BM_SpoolEnqueue(benchmark::State& state) {
    ScratchDir dir;
    for (auto _ : state)
        benchmark::DoNotOptimize(spool_enqueue(dir.path, "alice", body));
}
BENCHMARK(BM_SpoolEnqueue);

// One claim taking a batch of `range(0)` waiting messages (the fill is not timed).
void BM_SpoolClaimBatch(benchmark::State& state) {
    ScratchDir dir;
    auto db = spool_open(dir.path);
    SpoolNewMessage m{"alice", body, std::string(window_default), std::string(channel_any), 1, false};
    auto taker = spool_taker_self(SpoolTakerLeg::HookPoll);
    for (auto _ : state) {
        state.PauseTiming();
        // The last batch's claimed rows go first: every claim sees a table of
        // the same size, not one that grows with the iterations.
        (void)db->exec("DELETE FROM messages");
        for (int i = 0; i < state.range(0); ++i)
            (void)spool_insert(*db, m);
        state.ResumeTiming();
        benchmark::DoNotOptimize(spool_drain_all(dir.path, taker));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpoolClaimBatch)->Arg(1)->Arg(32);

// The idle poll: a claim on an empty spool (one read, no write lock).
void BM_SpoolClaimEmpty(benchmark::State& state) {
    ScratchDir dir;
    auto taker = spool_taker_self(SpoolTakerLeg::HookPoll);
    for (auto _ : state)
        benchmark::DoNotOptimize(spool_claim_window(dir.path, false, taker));
}
BENCHMARK(BM_SpoolClaimEmpty);

}  // namespace

namespace {

// The poll an idle `vyn ready` runs on its kept connection, over a spool that
// holds `range(0)` delivered rows and nothing waiting. Delivered rows stay for
// the short-id look-ups, so this must not grow with them.
void BM_SpoolIdlePollOverHistory(benchmark::State& state) {
    ScratchDir dir;
    auto db = spool_open(dir.path);
    {
        auto tx = ImmediateTransaction::begin(*db);
        SpoolNewMessage m{"alice", body, std::string(window_default), std::string(channel_any), 1, false};
        for (std::int64_t i = 0; i < state.range(0); ++i)
            (void)spool_insert(*db, m);
        (void)db->exec("UPDATE messages SET delivered = 1");
        (void)tx->commit();
    }
    auto taker = spool_taker_holding(SpoolTakerLeg::RelayBacklog);
    for (auto _ : state)
        benchmark::DoNotOptimize(spool_claim_undeferred(*db, taker));
}
BENCHMARK(BM_SpoolIdlePollOverHistory)->Arg(0)->Arg(100000);

}  // namespace
