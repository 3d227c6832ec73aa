// What every `vyn api` hook pays to read its adapter's manifest (read alone, and
// read and validated as manifest_parse does it), from the text and from a merged
// value tree (the profile overlay's read-back), and what one
// user message costs against a manifest's 50 keyword hints once their patterns
// are compiled (once per manifest, never per message). Also the registry scan
// and the resolution of a hook's adapter among 50 registered adapters, both of
// which read the disk afresh on every call.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/runtime/resolve/resolve.hpp"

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

// 50 copy-mode harness adapters, each hosting its own binary and all hosting
// "pilot", registered once for the run and removed at exit.
struct FiftyAdapters {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / fmt::format("vyn-bench-registry-{}", ::getpid());
    std::filesystem::path adapters = root / "adapters";
    bool ready = true;

    FiftyAdapters() {
        std::filesystem::create_directories(root / "src");
        for (int i = 0; i < 50; ++i) {
            const auto src = root / "src" / fmt::format("a{:02}", i);
            std::filesystem::create_directories(src / "strings");
            std::ofstream(src / "manifest.toml") << fmt::format(
                "[adapter]\nname = \"a{0:02}\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
                "host_binaries = [\"host{0:02}.exe\", \"pilot\"]\n[strings]\nintro = {{ file = \"intro.md\" "
                "}}\n",
                i);
            std::ofstream(src / "strings/intro.md") << "hello";
            vyn::proto::StringSink quiet;
            ready =
                ready && vyn::runtime::registry::registry_register(adapters, src, 1000 + i, "0.70.0", quiet);
        }
    }
    ~FiftyAdapters() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

FiftyAdapters& fifty_adapters() {
    static FiftyAdapters f;
    return f;
}

void BM_RegistryList50(benchmark::State& state) {
    auto& f = fifty_adapters();
    if (!f.ready) return state.SkipWithError("registration failed");
    for (auto _ : state) {
        vyn::proto::StringSink skips;
        auto listed = vyn::runtime::registry::registry_list(f.adapters, skips);
        if (listed.size() != 50) return state.SkipWithError("an adapter did not list");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_RegistryList50);

// What a hook without --adapter pays to find its adapter: one binary hosted by
// one adapter, and one hosted by all 50 (the fallback sorts the candidates).
void BM_ResolveHostAmong50(benchmark::State& state) {
    auto& f = fifty_adapters();
    if (!f.ready) return state.SkipWithError("registration failed");
    const std::string exe = state.range(0) ? "pilot" : "host25.exe";
    for (auto _ : state) {
        vyn::proto::StringSink warnings;
        auto option = vyn::runtime::resolve::resolve_host_adapter(f.adapters, exe, warnings);
        if (!option) return state.SkipWithError(option.error().text().c_str());
        benchmark::DoNotOptimize(option);
    }
}
BENCHMARK(BM_ResolveHostAmong50)->Arg(0)->Arg(1);

}  // namespace
