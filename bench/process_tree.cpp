// The cost of the /proc walks behind session teardown and caller resolution:
// one snapshot of every process per descendant query, one stat read per
// ancestry step.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "vyn/sys/process.hpp"

static void BM_ProcessSnapshot(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::sys::process_snapshot());
}
BENCHMARK(BM_ProcessSnapshot);

static void BM_ProcessDescendantsOfInit(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::sys::process_descendants(1));
}
BENCHMARK(BM_ProcessDescendantsOfInit);

static void BM_ProcessAncestry(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::sys::process_ancestry());
}
BENCHMARK(BM_ProcessAncestry);

static void BM_ProcessStartStamp(benchmark::State& state) {
    auto self = static_cast<vyn::sys::Pid>(::getpid());
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::sys::process_start_stamp(self));
}
BENCHMARK(BM_ProcessStartStamp);
