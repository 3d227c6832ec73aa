// What every emitted message pays on the io bus: one MSG_OUT through the three
// sinks for an endpoint with no linked shell and with eight (each gets a signed
// line queued in its spool), beside the io-log append alone.

#include "vyn/daemon/lifecycle/io_bus.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/store/iolog.hpp"

namespace {

using namespace vyn::daemon::lifecycle;

const std::string body =
    R"(<EVENT type="msg" from="alice" msg-id="abcd2345">a short note to the agent</EVENT>)";

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-iobus-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void link_shells(const std::filesystem::path& endpoint_dir, int count) {
    for (int i = 0; i < count; ++i) {
        std::string name = "s";
        name += std::to_string(i);
        const auto shell = endpoint_dir / "shells" / name;
        std::filesystem::create_directories(shell);
        std::ofstream(shell / "link.token") << "token-" << i;
    }
}

void BM_IoBusEmit(benchmark::State& state) {
    ScratchDir scratch;
    const auto root = scratch.path / "qavery";
    std::filesystem::create_directories(root / "alice");
    link_shells(root / "alice", static_cast<int>(state.range(0)));
    const auto event = io_event_with_peer(io_event_new("alice", "MSG_OUT", body), "bob");
    std::uint64_t at = 1;
    for (auto _ : state) {
        auto bus = iobus_default_sinks(root, at++);
        benchmark::DoNotOptimize(io_bus_emit(bus, event));
    }
}
BENCHMARK(BM_IoBusEmit)->Arg(0)->Arg(8);

void BM_IoLogAppendAlone(benchmark::State& state) {
    ScratchDir scratch;
    const auto dir = scratch.path / "alice";
    std::filesystem::create_directories(dir);
    vyn::store::IoLogRow row;
    row.kind = "MSG_OUT";
    row.payload = body;
    row.peer = "bob";
    for (auto _ : state) {
        ++row.at_ms;
        benchmark::DoNotOptimize(vyn::store::iolog_append(dir, row));
    }
}
BENCHMARK(BM_IoLogAppendAlone);

}  // namespace
