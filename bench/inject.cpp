// Messages per second through one translation lane: the worker's own cost per
// message (event line out, key commands in, typed records through the input
// queue), with a translation program that answers a text and a commit at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/broker/session/translation_lane.hpp"

using namespace vyn::broker;
namespace fs = std::filesystem;

namespace {

// What the terminal got: the count of whole messages typed.
struct Typed {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t messages = 0;
};

fs::path write_answering_program(const fs::path& dir) {
    const auto path = dir / "answer.sh";
    std::ofstream(path) << "#!/bin/sh\n"
                           "while IFS= read -r line; do\n"
                           "  case \"$line\" in *'\"type\":\"event\"'*) printf "
                           "'{\"text\":\"m\\\\n\"}\\n{\"commit\":true}\\n' ;; esac\n"
                           "done\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

void BM_InjectThroughOneLane(benchmark::State& state) {
    // The bench terminal never answers: no settle waits, no echo checks.
    ::setenv("VYN_INJECT_SETTLE_MS", "0", 1);
    const fs::path dir = fs::temp_directory_path() / fmt::format("vyn-bench-inject-{}", ::getpid());
    fs::create_directories(dir);
    const auto program = write_answering_program(dir);

    auto typed = std::make_shared<Typed>();
    auto input = pty_input_writer_new(
        [typed](std::string_view bytes) -> std::expected<void, std::error_code> {
            if (bytes.find('\n') != std::string_view::npos) {
                std::lock_guard lock(typed->mu);
                ++typed->messages;
                typed->cv.notify_all();
            }
            return {};
        },
        "", [](const std::string&, bool) {});
    auto session = session_state_new(1, 4096, "", 24, 80);
    LaneHooks hooks;
    hooks.sink = [](std::string_view) {};
    hooks.respool = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
    hooks.record_fault = [](const std::string&, std::optional<std::string>) {};
    auto lane =
        translation_lane_start({program.string()}, "bench", input, nullptr, LaneSession{session, 1}, hooks);
    if (!lane) {
        state.SkipWithError("the translation program did not start");
        return;
    }
    std::uint64_t sent = 0;
    // The first message takes the one settle wait that latches.
    for (auto _ : state) {
        lane->send("envelope");
        ++sent;
        std::unique_lock lock(typed->mu);
        typed->cv.wait(lock, [&] { return typed->messages >= sent; });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    lane.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_InjectThroughOneLane)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
