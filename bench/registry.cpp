// What reading a registry file costs: listings and cross-node sends read the
// registry files and resolve endpoint ids in them. A file of 1,000 endpoint
// ids on 3 nodes is read (strict parse, repeats listed, records decoded) and
// every id resolved; that must stay within 3x a plain nlohmann parse of the
// same text. "ratio" measures both in one run and fails past the bound.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/net/registry/registry_records.hpp"
#include "vyn/net/registry/registry_resolve.hpp"

namespace {

using namespace vyn::net::registry;

constexpr int endpoint_count = 1000;
constexpr double bound = 3.0;

// Spreads the endpoints over three nodes by i % 3. For i = 4 the id is 58 zeros followed by
// abc001, the same node as for i = 1.
std::string node_of(int i) {
    return fmt::format("{:064x}", 0xabc000 + i % 3);
}
std::string id_of(int i) {
    return fmt::format("agent-{:04}", i);
}

// Built once on first use and shared by all three benchmarks. Each takes the reference before its
// loop, so building the text is never timed.
const std::string& file_text() {
    static const std::string text = [] {
        SubnetRegistry registry;
        for (int i = 0; i < endpoint_count; ++i) {
            // One instance per id. Every fifth is dormant, which gives 200 dormant and 800 active,
            // so resolving has to handle both states. Labels and machine ids follow i % 3 as
            // node_of does, so they agree per node.
            Instance instance{.node = node_of(i),
                              .status = i % 5 == 0 ? Status::Dormant : Status::Active,
                              .epoch = static_cast<std::uint64_t>(1000 + i),
                              .resources = "a coding agent working on the build",
                              .last_active_ms = 1'700'000'000'000u + static_cast<std::uint64_t>(i),
                              .shell_adapters = {"bash", "zsh"},
                              .node_label = fmt::format("host-{}", i % 3),
                              .machine_id = fmt::format("{:032x}", i % 3),
                              .endpoint_type = "live_agent",
                              .adapter = "claude",
                              .recent_projects = {"/work/project-a", "/work/project-b"}};
            registry.by_id[id_of(i)].push_back(std::move(instance));
        }
        for (int n = 0; n < 3; ++n)
            registry.node_labels[node_of(n)] = NodeLabel{fmt::format("host-{}", n), 1};
        return subnet_registry_file_text(registry);
    }();
    return text;
}

// All f digits, which node_of cannot produce, so no instance in the file lies on the local node.
const std::string local_node(64, 'f');

std::size_t read_and_resolve(const std::string& text) {
    std::map<std::string, SubnetRegistry> registries;
    // The text must be a valid registry file, since the result is dereferenced without a check;
    // file_text writes it with the registry's own writer.
    registries.emplace("lab", *subnet_registry_from_text(text));
    std::size_t found = 0;
    auto nothing_hidden = [](std::string_view, std::string_view) { return false; };
    for (int i = 0; i < endpoint_count; ++i) {
        vyn::proto::QualifiedAddr addr{std::nullopt, id_of(i), std::nullopt};
        // Adds 1 for each id that resolves to an instance, so a full success returns
        // endpoint_count.
        found += std::holds_alternative<InstanceFound>(
            registry_resolve_endpoint(registries, addr, local_node, nothing_hidden));
    }
    return found;
}

void plain_parse(benchmark::State& state) {
    const std::string& text = file_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void registry_read_resolve(benchmark::State& state) {
    const std::string& text = file_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(read_and_resolve(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Returns the total for all rounds, not a mean. ratio uses the same round count on both sides, so
// it cancels out in the division.
template <class F>
double seconds_for(int rounds, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ratio(benchmark::State& state) {
    const std::string& text = file_text();
    // Checked before timing, because look-ups that fail early could be fast and make the ratio
    // look better than it is.
    if (read_and_resolve(text) != endpoint_count) {
        state.SkipWithError("an endpoint id did not resolve");
        return;
    }
    double worst = 0;
    for (auto _ : state) {
        constexpr int rounds = 20;
        const double plain =
            seconds_for(rounds, [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
        const double ours = seconds_for(rounds, [&] { benchmark::DoNotOptimize(read_and_resolve(text)); });
        // Both sides run back to back, so machine load tends to hit them alike, and the worst
        // iteration counts. With 12 ms for the plain parses and 30 ms for ours the ratio is 2.5,
        // which passes; exactly 3.0 still passes.
        worst = std::max(worst, ours / plain);
    }
    state.counters["read_resolve_over_parse"] = worst;
    if (worst > bound)
        state.SkipWithError(fmt::format("{:.2f}x a plain parse, past {}x", worst, bound).c_str());
}

}  // namespace

BENCHMARK(plain_parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(registry_read_resolve)->Unit(benchmark::kMicrosecond);
// The count is fixed because each iteration already does 20 plain parses and 20 full reads.
BENCHMARK(ratio)->Unit(benchmark::kMillisecond)->Iterations(5);
