// What merging a peer's roster costs: the peer pump merges the roster slice a
// peer sends on every exchange, so a 1,000-member slice merged into a
// 1,000-member roster must stay a lookup per entry, never a pass over the
// store per entry. Half the peer's entries are pairs we know (at a mix of
// older, equal and newer lease epochs), half are new to us.
//
// "one_by_one" merges each entry with roster_merge_entry (a pass per entry);
// "whole" merges the slice with roster_merge_entries (one index). The
// argument is the size of both rosters.

#include "vyn/store/roster/roster_store.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace vyn::store;

RosterEntry member(int i, std::uint64_t epoch) {
    return RosterEntry{fmt::format("{:064x}", i),
                       "team",
                       fmt::format("host-{}", i),
                       fmt::format("{:032x}", i),
                       RosterAddress{{"id", fmt::format("{:064x}", i)}, {"addrs", {"192.0.2.1:4242"}}},
                       "1700000000",
                       epoch};
}

RosterStore ours(int n) {
    RosterStore store;
    for (int i = 0; i < n; ++i)
        store.members.push_back(member(i, 10));
    return store;
}

// Keys n/2 .. 3n/2: the first half known to us, the second half new.
std::vector<RosterEntry> peers_slice(int n) {
    std::vector<RosterEntry> slice;
    for (int i = n / 2; i < n / 2 + n; ++i)
        slice.push_back(member(i, static_cast<std::uint64_t>(9 + i % 3)));
    return slice;
}

void one_by_one(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const RosterStore base = ours(n);
    const auto slice = peers_slice(n);
    for (auto _ : state) {
        state.PauseTiming();
        RosterStore store = base;
        state.ResumeTiming();
        for (const auto& entry : slice)
            benchmark::DoNotOptimize(roster_merge_entry(store, entry));
    }
}

void whole(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const RosterStore base = ours(n);
    const auto slice = peers_slice(n);
    for (auto _ : state) {
        state.PauseTiming();
        RosterStore store = base;
        state.ResumeTiming();
        benchmark::DoNotOptimize(roster_merge_entries(store, slice));
    }
}

BENCHMARK(one_by_one)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(whole)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
