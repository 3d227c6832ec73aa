// Messages per second through the receiving end of the peer road, from the
// "net-stream-data" payloads a dispatch worker reads (Base64 of the peer's
// bytes) through the line decoder, the opener's classification and the
// message receiver's delivery into the endpoint's spool (a stand-in that
// enqueues), beside the spool's own enqueue and claim in the same run. The
// dispatch path should keep at least the spool's rate: what it adds to the
// enqueue must cost less than the claim.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyn/brain/dispatch/classify.hpp"
#include "vyn/net/wire/wanmsg.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/store/spool.hpp"

namespace {

namespace bd = vyn::brain::dispatch;
namespace nw = vyn::net::wire;
namespace st = vyn::store;

const std::string body = R"(<EVENT type="msg" from="alice" msg-id="abcd2345">a short note to the agent</EVENT>)";

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-dispatch-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// One stream per message, as the sending node writes it: one line, split
// over two data events, each as the broker carries it.
std::vector<std::string> stream_payloads(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const auto line =
            nw::ndjson_encode_line(nw::WanMessage{"bob", "alice", body, "op-" + std::to_string(i), {}, {}});
        out.push_back(vyn::proto::b64_encode(std::string_view(line).substr(0, line.size() / 2)));
        out.push_back(vyn::proto::b64_encode(std::string_view(line).substr(line.size() / 2)));
    }
    return out;
}

void BM_DispatchPayloadsToSpool(benchmark::State& state) {
    ScratchDir dir;
    const auto payloads = stream_payloads(1024);
    std::size_t next = 0;
    std::int64_t delivered = 0;
    for (auto _ : state) {
        if (next == payloads.size()) next = 0;
        nw::NdjsonDecoder<nw::WanMessage> decoder;
        std::string opener_line;
        for (int half = 0; half < 2; ++half) {
            auto bytes = vyn::proto::b64_decode(payloads[next++]);
            opener_line += *bytes;
            for (const nw::WanMessage& m : nw::ndjson_decode_batch(decoder, *bytes)) {
                auto opener = bd::opener_parse(std::string_view(opener_line).substr(0, opener_line.find('\n')));
                benchmark::DoNotOptimize(bd::classify_opener(*opener));
                benchmark::DoNotOptimize(st::spool_enqueue(dir.path, m.from, m.body));
                ++delivered;
            }
        }
    }
    state.SetItemsProcessed(delivered);
}
BENCHMARK(BM_DispatchPayloadsToSpool);

// The spool's own cost per message: an enqueue and the claim that takes it.
void BM_SpoolEnqueueAndClaim(benchmark::State& state) {
    ScratchDir dir;
    auto taker = st::spool_taker_self(st::SpoolTakerLeg::HookPoll);
    for (auto _ : state) {
        benchmark::DoNotOptimize(st::spool_enqueue(dir.path, "alice", body));
        benchmark::DoNotOptimize(st::spool_drain_all(dir.path, taker));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpoolEnqueueAndClaim);

}  // namespace
