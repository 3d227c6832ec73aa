// What every harness hook pays before it does anything: `vyn api listen a1`
// builds the whole command tree (every group, its help texts and the root
// help frame), parses the line against it and turns it into its record.
// The two halves are also measured apart, to show which one to work on.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vyn/cli/program/dispatch.hpp"

namespace {

using namespace vyn::cli;

const std::vector<std::string> listen_line{"api", "listen", "a1"};

void BM_BuildTreeParseAndExtract(benchmark::State& state) {
    for (auto _ : state) {
        const Command root = prepared_cli_command();
        auto matches = parse_command_line(root, listen_line);
        if (!matches) {
            state.SkipWithError("`vyn api listen a1` did not parse");
            break;
        }
        auto cli = cli_from_matches(*matches);
        benchmark::DoNotOptimize(cli);
    }
}
BENCHMARK(BM_BuildTreeParseAndExtract);

void BM_BuildTree(benchmark::State& state) {
    for (auto _ : state) {
        Command root = prepared_cli_command();
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_BuildTree);

void BM_ParseAndExtract(benchmark::State& state) {
    const Command root = prepared_cli_command();
    if (!parse_command_line(root, listen_line)) state.SkipWithError("`vyn api listen a1` did not parse");
    for (auto _ : state) {
        auto matches = parse_command_line(root, listen_line);
        auto cli = cli_from_matches(*matches);
        benchmark::DoNotOptimize(cli);
    }
}
BENCHMARK(BM_ParseAndExtract);

}  // namespace
