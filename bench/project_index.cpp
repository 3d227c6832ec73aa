// What reading the project index costs: every listing of this node's
// endpoints reads it whole to label each row with its project, so with 1,000
// endpoints it is a file of some 180 KB read on every `vyn endpoint list`.
// The argument is the number of endpoints in the index, each with one ref, as
// the index writer records a session's working directory.

#include "vyn/store/project/project_index.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace {

using namespace vyn::store;

ProjectIndex index_of(int n) {
    ProjectIndex index;
    index.generated_ms = 1798677101799;
    index.source_generation = "e3b0c44298fc1c14";
    for (int i = 0; i < n; ++i) {
        EndpointProject project{"work", "work", std::string(project_source_session_cwd), 1798677101799, {}};
        project.refs.push_back(
            ProjectRefEntry{"work", "/home/someone/work", "work", std::string(project_source_session_cwd)});
        index.endpoints.emplace(fmt::format("agent{}", i), std::move(project));
    }
    index.cwds.emplace("/home/someone/work", CwdProject{"work", "work"});
    return index;
}

void read_whole(benchmark::State& state) {
    char dir_template[] = "/tmp/vyn-bench-project-index-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (!dir) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::filesystem::path path = std::filesystem::path(dir) / "project-index.json";
    if (!project_index_write(path, index_of(static_cast<int>(state.range(0))))) {
        state.SkipWithError("the index could not be written");
        return;
    }
    for (auto _ : state) {
        auto read = project_index_read_at(path);
        benchmark::DoNotOptimize(read);
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(read_whole)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
