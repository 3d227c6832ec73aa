// Costs of the database layer: a cached statement against preparing it each
// time, a registry look-up (a whole open, tune and query) and the home hash
// behind every socket name.

#include "vyn/store/sqlite.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/store/agents_registry.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

namespace {

using vyn::store::Database;

// Fills an in-memory database with agent-0 to agent-999, so both look-up benchmarks query the same
// rows without disk cost.
Database seeded_db() {
    auto db = Database::open_memory();
    (void)db->exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL)");
    for (int i = 0; i < 1000; ++i) {
        auto st = db->prepare("INSERT INTO agents (id, address) VALUES (?1, ?2)");
        st->bind(1, "agent-" + std::to_string(i)).bind(2, "127.0.0.1:" + std::to_string(40000 + i));
        (void)st->run();
    }
    // The database sits inside the result of open_memory, so it has to be moved out explicitly.
    return std::move(*db);
}

void BM_CachedStatementLookup(benchmark::State& state) {
    Database db = seeded_db();
    int i = 0;
    for (auto _ : state) {
        // The text is the same in every iteration, so after the first one the statement comes from
        // the cache. The handle ends with the iteration, before the next prepare asks for it.
        auto st = db.prepare("SELECT address FROM agents WHERE id = ?1");
        // The counter wraps from agent-999 to agent-0, so every look-up finds a row.
        st->bind(1, "agent-" + std::to_string(i++ % 1000));
        benchmark::DoNotOptimize(*st->step());
    }
}
BENCHMARK(BM_CachedStatementLookup);

void BM_PreparedEachTimeLookup(benchmark::State& state) {
    Database db = seeded_db();
    int i = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.handle(), "SELECT address FROM agents WHERE id = ?1", -1, &st, nullptr);
        std::string id = "agent-" + std::to_string(i++ % 1000);
        // SQLITE_TRANSIENT makes SQLite copy the id during the bind.
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        benchmark::DoNotOptimize(sqlite3_step(st));
        // Goes past the statement cache, so each iteration must finalize its own statement or it
        // would leak.
        sqlite3_finalize(st);
    }
}
BENCHMARK(BM_PreparedEachTimeLookup);

void BM_RegistryLookupAddress(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own mutable
    // buffer.
    std::filesystem::path base = ::mkdtemp(tmpl.data());
    (void)vyn::store::registry_insert("ops", "127.0.0.1:50731", 1, base);
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::store::registry_lookup_address("ops", base));
    std::filesystem::remove_all(base);
}
BENCHMARK(BM_RegistryLookupAddress);

void BM_HomeHash(benchmark::State& state) {
    const std::filesystem::path home = "/home/someone/.local/share/vyn-core";
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::daemon::home_hash_hex_in(home));
}
BENCHMARK(BM_HomeHash);

}  // namespace
