// What one send pays for its short id: open the index, insert the row, close,
// as each short-lived command does, over a log that earlier sends left behind.
// With nobody else holding the index open, every open rebuilds the shared
// log index from the log before its first statement; the second case holds
// one more connection open for the whole run, as a long-lived process on the
// node would, so the opens find that index already built.

#include "vyn/store/msgid.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-msgid-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_MsgIdOpenInsertClose(benchmark::State& state) {
    ScratchDir scratch;
    const auto& home = scratch.path;
    std::int64_t at = 1'700'000'000'000;
    // The first send makes the index and its log; the timed ones reuse them.
    if (!vyn::store::msgid_assign_sync_later(home, "bob", "alice", "first", at++, std::nullopt))
        state.SkipWithError("no index");
    std::optional<vyn::store::Database> holder;
    if (state.range(0)) {
        auto held = vyn::store::msgid_open(vyn::store::msgid_index_path(home));
        if (!held) state.SkipWithError("no holder");
        else holder.emplace(std::move(*held));
    }
    for (auto _ : state) {
        auto id = vyn::store::msgid_assign_sync_later(home, "bob", "alice", "a short note", at++, std::nullopt);
        if (!id) state.SkipWithError("insert failed");
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_MsgIdOpenInsertClose)->ArgName("held")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
