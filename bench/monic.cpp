// Matching one inbound message against a recipient's monics, beside loading
// the same directory: matching should add at most what loading costs, and a
// recipient without monics should cost one failed directory open.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/store/monic/monic.hpp"
#include "vyn/store/monic/monic_store.hpp"

namespace {

using vyn::store::Monic;
using vyn::store::MonicOrigin;
using vyn::store::Trigger;
using vyn::store::TriggerKind;

const std::string bench_body =
    "status report: the nightly build finished, tests are green and we plan to deploy the release at noon";

// A context root holding `count` monics for "owner": half with literal
// triggers, half with regular expressions, none matching the body but the last.
class MonicBenchRoot {
  public:
    explicit MonicBenchRoot(int count) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-monic-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        const auto dir = vyn::store::monic_agent_dir(root_, "owner");
        std::filesystem::create_directories(dir);
        for (int i = 0; i < count; ++i) {
            std::string id = "m";
            id += std::to_string(i);
            const bool regex = i % 2 == 1;
            const std::string pattern =
                i + 1 == count ? "deploy" : (regex ? "^alert-[0-9]+ " : "outage ") + id;
            Monic m{id,
                    {Trigger{TriggerKind::Sender, "peer" + std::to_string(i), false},
                     Trigger{TriggerKind::Content, pattern, regex}},
                    "note " + id,
                    1,
                    MonicOrigin::Manual};
            std::ofstream(dir / id) << *vyn::store::monic_render(m, vyn::store::JsonLayout::Indented) << "\n";
        }
    }
    ~MonicBenchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

void BM_MonicLoadDir(benchmark::State& state) {
    MonicBenchRoot fixture(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::store::monic_load_dir(fixture.root(), "owner"));
}
BENCHMARK(BM_MonicLoadDir)->Arg(20)->Arg(200);

void BM_MonicMnemonicsJson(benchmark::State& state) {
    MonicBenchRoot fixture(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            vyn::store::monic_mnemonics_json(fixture.root(), "owner", "alice", bench_body));
}
BENCHMARK(BM_MonicMnemonicsJson)->Arg(20)->Arg(200);

void BM_MonicMnemonicsJsonNoMonics(benchmark::State& state) {
    MonicBenchRoot fixture(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            vyn::store::monic_mnemonics_json(fixture.root(), "nobody", "alice", bench_body));
}
BENCHMARK(BM_MonicMnemonicsJsonNoMonics);

}  // namespace
