// What one local message costs on each road: a live hand-off to a listener on
// another thread (connect, owner checks on both sides, frame, the listener's
// close as receipt), the spool fallback, and rendering what the recipient is
// shown.

#include "vyn/msg/local_send.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vyn/msg/inbound.hpp"
#include "vyn/msg/listener.hpp"
#include "vyn/store/info.hpp"

namespace {

using namespace vyn;
using namespace std::chrono_literals;

const std::string body =
    R"(<EVENT type="msg" from="alice" msg-id="abcd2345">a short note to the agent</EVENT>)";

struct ScratchRoot {
    std::filesystem::path path;
    ScratchRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-send-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        std::filesystem::create_directories(path / "bob");
        auto record =
            store::info_json_new("bob", "1", static_cast<std::uint32_t>(::getpid()), "s", "ready_agent");
        (void)store::info_write_locked(path / "bob", record);
        std::ofstream(path / "bob" / "ready").put('\n');
    }
    ~ScratchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_LiveSend(benchmark::State& state) {
    ScratchRoot root;
    auto listener = msg::msg_listener_bind_in(root.path, "bob", 50ms).value();
    std::jthread holder([&](std::stop_token stop) {
        while (!stop.stop_requested())
            benchmark::DoNotOptimize(msg::msg_listener_recv(listener));
    });
    for (auto _ : state) {
        auto out = msg::msg_send_local("bob", "alice", body, root.path, "default", false);
        if (out.kind != msg::LocalSendOutcome::Kind::Live) state.SkipWithError("not live");
    }
}
BENCHMARK(BM_LiveSend)->Unit(benchmark::kMicrosecond);

void BM_SpoolSend(benchmark::State& state) {
    ScratchRoot root;
    for (auto _ : state) {
        auto out = msg::msg_send_local("bob", "alice", body, root.path, "active_only", false);
        if (out.kind != msg::LocalSendOutcome::Kind::Spooled) state.SkipWithError("not spooled");
    }
}
BENCHMARK(BM_SpoolSend)->Unit(benchmark::kMicrosecond);

void BM_InboundHeader(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            msg::msg_header_core("/nonexistent", "bob", "alice", body, std::nullopt, msg::monic_match_json));
}
BENCHMARK(BM_InboundHeader);

}  // namespace
