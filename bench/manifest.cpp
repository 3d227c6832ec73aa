// What every `vyn api` hook pays to read its adapter's manifest (read alone, and
// read and validated as manifest_parse does it), from the text and from a merged
// value tree (the profile overlay's read-back), and what one
// user message costs against a manifest's 50 keyword hints once their patterns
// are compiled (once per manifest, never per message).

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/manifest/validate.hpp"

namespace {

using namespace vyn::runtime::manifest;

std::string every_section_text() {
    std::ifstream in(std::string(VYN_SOURCE_DIR) + "/vyn-runtime/tests/manifest/fixtures/every_section.toml");
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

void BM_ReadManifestFromText(benchmark::State& state) {
    const std::string text = every_section_text();
    if (text.empty()) return state.SkipWithError("the every-section fixture is missing");
    for (auto _ : state) {
        auto m = read_document(text, read_manifest);
        if (!m) return state.SkipWithError(m.error().text().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifestFromText);

// Read and validated: what every hook pays before it uses a field.
void BM_ManifestParse(benchmark::State& state) {
    const std::string text = every_section_text();
    if (text.empty()) return state.SkipWithError("the every-section fixture is missing");
    for (auto _ : state) {
        auto m = manifest_parse(text);
        if (!m) return state.SkipWithError(m.error().text().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManifestParse);

// The parse alone, the floor under the read above.
void BM_ParseManifestText(benchmark::State& state) {
    const std::string text = every_section_text();
    for (auto _ : state) {
        auto tree = parse_toml_value(text);
        if (!tree) return state.SkipWithError(tree.error().text().c_str());
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_ParseManifestText);

void BM_ReadManifestFromValueTree(benchmark::State& state) {
    const auto tree = parse_toml_value(every_section_text());
    if (!tree) return state.SkipWithError(tree.error().text().c_str());
    for (auto _ : state) {
        auto m = read_value_tree(*tree, read_manifest);
        if (!m) return state.SkipWithError(m.error().text().c_str());
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_ReadManifestFromValueTree);

// 50 hints of three keywords each, every third hint of regular expressions,
// none of which matches the message, so every keyword is tested.
std::vector<Hint> fifty_hints() {
    std::vector<Hint> hints;
    for (int i = 0; i < 50; ++i) {
        if (i % 3 == 0) {
            hints.push_back(Hint{{fmt::format("(?i)\\bdeploy-{}\\b", i), fmt::format("^release {}:", i),
                                  fmt::format("v\\d+\\.{}\\.\\d+", i)},
                                 "hint",
                                 true});
        } else {
            hints.push_back(Hint{{fmt::format("migrate table {}", i), fmt::format("ROLLBACK-{}", i),
                                  fmt::format("Schema{}", i)},
                                 "hint",
                                 false});
        }
    }
    return hints;
}

const std::string message =
    "Could you look at why the nightly build of the Ωmega service fails after the last change to the "
    "login page? The logs say the session cookie is rejected by the proxy in front of it.";

void BM_HintFirstMatch50Hints(benchmark::State& state) {
    const std::vector<CompiledHint> hints = compile_hints(fifty_hints());
    for (auto _ : state) {
        const vyn::proto::PatternSubject subject(message);
        int matched = 0;
        for (const CompiledHint& h : hints)
            matched += hint_first_match(h, subject).has_value();
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_HintFirstMatch50Hints);

// The once-per-manifest cost the benchmark above leaves out.
void BM_CompileHints50(benchmark::State& state) {
    const std::vector<Hint> hints = fifty_hints();
    for (auto _ : state) {
        auto compiled = compile_hints(hints);
        benchmark::DoNotOptimize(compiled);
    }
}
BENCHMARK(BM_CompileHints50);

}  // namespace
