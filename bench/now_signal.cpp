// Picking an adapter's keyword hint for one message, beside matching the same
// hints alone: the digests and the seen-set file read per call should cost no
// more than the matching itself. 50 hints, the last one matching, and a
// session that has already seen 1,000 keys (none of them these hints').
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/cli/api/reporting.hpp"
#include "vyn/runtime/manifest/hint.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/home.hpp"

namespace {

using vyn::runtime::manifest::Hint;
using vyn::runtime::manifest::Manifest;

const std::string bench_message =
    "status report: the nightly build finished, tests are green and we plan to deploy the release at noon";

Manifest bench_manifest() {
    Manifest m;
    m.adapter.name = "bench";
    for (int i = 0; i < 50; ++i) {
        const bool regex = i % 2 == 1;
        const std::string keyword = i == 49 ? "deploy" : (regex ? "^alert-[0-9]+ " : "outage ") + std::to_string(i);
        m.hints.push_back(Hint{{keyword, "other " + std::to_string(i)}, "hint text " + std::to_string(i), regex});
    }
    return m;
}

// A home whose session "s" has seen 1,000 unrelated keys.
class HintBenchHome {
  public:
    HintBenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-hint-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
        ::setenv("VYN_HOME", home_.c_str(), 1);
        seen_text_ = [] {
            std::string text;
            for (int i = 0; i < 1000; ++i) text += (i ? "\n" : "") + std::string("seen-key-") + std::to_string(1000 + i);
            return text;
        }();
        reset();
    }
    ~HintBenchHome() { std::filesystem::remove_all(home_); }
    // Puts the 1,000 keys back, so every pick finds the last hint unseen.
    void reset() const {
        const auto dir = home_ / "sessions" / "s";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "hints-seen", std::ios::binary | std::ios::trunc) << seen_text_;
    }

  private:
    std::filesystem::path home_;
    std::string seen_text_;
};

void BM_HintFirstMatchOnly(benchmark::State& state) {
    const auto manifest = bench_manifest();
    for (auto _ : state) {
        for (const auto& hint : manifest.hints) {
            auto match = vyn::runtime::manifest::hint_first_match(hint, bench_message);
            benchmark::DoNotOptimize(match);
        }
    }
}
BENCHMARK(BM_HintFirstMatchOnly);

void BM_AdapterHintPick(benchmark::State& state) {
    const HintBenchHome home;
    const auto manifest = bench_manifest();
    for (auto _ : state) {
        auto line = vyn::cli::api::adapter_hint_pick(manifest, "s", bench_message);
        benchmark::DoNotOptimize(line);
        state.PauseTiming();
        home.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AdapterHintPick);

// The same walk when nothing matches: the seen set is read and every digest
// taken, but nothing is written.
void BM_AdapterHintPickNoMatch(benchmark::State& state) {
    const HintBenchHome home;
    const auto manifest = bench_manifest();
    const std::string quiet = "status report: the nightly build finished and tests are green";
    for (auto _ : state) {
        auto line = vyn::cli::api::adapter_hint_pick(manifest, "s", quiet);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_AdapterHintPickNoMatch);

}  // namespace
