// What one io-event append costs against how many events the endpoint has
// already logged: the log keeps at most its last 1,000 to 1,250 lines, so an
// endpoint that has seen 100,000 events holds as many lines as one that has
// seen 1,000, but its numbers are larger. The argument is the events before
// the append; each timed append goes onto the same seeded log (the new line
// is cut off again outside the timing), so the figure is that of one send to
// an endpoint with that history, not a mean over a growing file.

#include "vyn/store/iolog.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace {

const std::string body =
    R"(<EVENT type=\"msg\" from=\"alice\" msg-id=\"abcd2345\">a short note to the agent</EVENT>)";

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-iolog-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_IoLogAppendAfterEvents(benchmark::State& state) {
    ScratchDir scratch;
    const auto dir = scratch.path / "alice";
    std::filesystem::create_directories(dir);
    const auto events = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t kept = std::min<std::uint64_t>(events, vyn::store::iolog_trim_keep);
    std::string seed;
    for (std::uint64_t n = events - kept + 1; n <= events; ++n)
        seed += fmt::format("{}\t{{\"at_ms\":1700000000000,\"kind\":\"MSG_IN\",\"payload\":\"{}\",\"peer\":\"bob\"}}\n",
                            n, body);
    const auto log = vyn::store::iolog_path(dir);
    std::ofstream(log, std::ios::binary) << seed;

    vyn::store::IoLogRow row;
    row.kind = "MSG_IN";
    row.payload = R"(<EVENT type="msg" from="bob" msg-id="efgh6789">the answer</EVENT>)";
    row.peer = "bob";
    for (auto _ : state) {
        ++row.at_ms;
        auto seq = vyn::store::iolog_append(dir, row);
        state.PauseTiming();
        if (!seq || *seq != events + 1) state.SkipWithError("append gave the wrong number");
        std::filesystem::resize_file(log, seed.size());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IoLogAppendAfterEvents)->Arg(1)->Arg(1'000)->Arg(100'000);

}  // namespace
