// What the notification store costs on a store of 10,000 rows: a coalescing
// insert (epoch step, dismissal of the older rows with its key, the insert), and
// one endpoint's pending read as the surfacing pass runs it for every endpoint
// on every pass (expiry, the active list, the endpoint's unseen ones).
//
// The argument is how many of the 10,000 rows are still active: notifications
// are never deleted, so a long-lived store is mostly dismissed history.

#include "vyn/store/notif/notif_store.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace {

using namespace vyn::store;

constexpr int store_rows = 10'000;
const std::string local_node(64, 'a');
const std::string peer_node(64, 'b');

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-notif-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// 10,000 rows in one subnet, the first `active` of them undismissed, each seen
// by a few endpoints, written in one transaction (a merge per row would commit
// each); the peer's ids keep the local counter out of it.
Database filled_store(const std::filesystem::path& path, int active) {
    auto db = notifs_open(path);
    if (!db) throw std::runtime_error(db.error().text());
    if (!db->exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin");
    const std::string seen = notif_seen_text({"ep-a", "ep-b", "ep-c"});
    for (int i = 0; i < store_rows; ++i) {
        auto st = db->prepare(
            "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, "
            "last_surfaced_ms, scope, coalesce_key, expires_ms, to_id) VALUES (?1, 'lab', ?2, ?3, ?4, ?5, "
            "?6, ?7, "
            "0, 'subnet', ?8, NULL, NULL)");
        auto r = st->bind(1, fmt::format("{}:{}", peer_node, i + 1))
                     .bind(2, i % 2 ? "note" : "consent")
                     .bind(3, fmt::format("ep-{}", i % 17))
                     .bind(4, "a notification body of a usual length, one line of text")
                     .bind(5, std::int64_t{1'700'000'000'000} + i)
                     .bind(6, std::int64_t{i >= active ? 1 : 0})
                     .bind(7, seen)
                     .bind(8, fmt::format("bench:k{}", i % 100))
                     .run();
        if (!r) throw std::runtime_error(r.error().text());
    }
    if (!db->exec("COMMIT")) throw std::runtime_error("commit");
    return std::move(*db);
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

void BM_NotifCoalescingInsert(benchmark::State& state) {
    ScratchDir dir;
    auto db = filled_store(dir.path / "notifs.db", static_cast<int>(state.range(0)));
    auto epoch = epoch_open_at(dir.path / "epoch");
    int i = 0;
    for (auto _ : state) {
        auto row = notif_insert(db, local_node, epoch, "lab", "note", "ep-x", "body", NotifScope::Subnet,
                                fmt::format("bench:k{}", i++ % 100), std::nullopt);
        if (!row) state.SkipWithError(row.error().text().c_str());
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_NotifCoalescingInsert)->Arg(100)->Arg(store_rows)->Unit(benchmark::kMicrosecond);

void BM_NotifPendingReadOneEndpoint(benchmark::State& state) {
    ScratchDir dir;
    auto db = filled_store(dir.path / "notifs.db", static_cast<int>(state.range(0)));
    const std::string endpoint = "ep-z";
    for (auto _ : state) {
        (void)notifs_expire(db, "lab", now_ms());
        auto rows = notifs_select_active(db, "lab");
        std::size_t pending = 0;
        for (const auto& r : *rows) {
            if (r.to_id && *r.to_id != endpoint) continue;
            if (!std::binary_search(r.seen.begin(), r.seen.end(), endpoint)) ++pending;
        }
        benchmark::DoNotOptimize(pending);
    }
}
BENCHMARK(BM_NotifPendingReadOneEndpoint)->Arg(100)->Arg(store_rows)->Unit(benchmark::kMicrosecond);

}  // namespace
