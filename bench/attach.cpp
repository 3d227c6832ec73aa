// The attach server's relay of session output: 16 KiB "output" events from a
// scripted broker turned into Attach lines on the peer stream by attach_serve,
// beside the bare encode of the same record.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "../vyn-net/tests/xnode/attach_broker.hpp"
#include "vyn/net/xnode/attach_serve.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"

namespace {

namespace at = vyn::net::attach;
using vyn::net::xnode::attach_test::AttachBroker;
constexpr std::size_t chunk = 16'384;
constexpr std::uint64_t events = 128;

const std::string& output_bytes() {
    static const std::string bytes = [] {
        std::string b;
        for (std::size_t i = 0; b.size() < chunk; ++i)
            b += "\x1b[32mline " + std::to_string(i) + "\x1b[0m of the session's output\r\n";
        b.resize(chunk);
        return b;
    }();
    return bytes;
}

// A home of its own, open to every peer, for the admission of each attach.
struct BenchHome {
    std::filesystem::path dir;
    BenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-attach-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("VYN_HOME", dir.c_str(), 1);
        (void)vyn::store::node_key_load_or_create_at(vyn::store::node_key_path_in(dir));
        auto s = vyn::policy::access::access_store_default();
        s.version = 2;
        (void)vyn::policy::access::access_store_save_at(s, vyn::store::access_path_in(dir));
    }
    ~BenchHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_AttachServeRelaysOutput(benchmark::State& state) {
    BenchHome home;
    const std::string socket = (home.dir / "broker.sock").string();
    at::Request request;
    request.intent = at::AttachIntent::Viewer;
    request.endpoint_id = "e";
    for (auto _ : state) {
        AttachBroker broker(socket, {{7, "e", 0, {}, {}, "", 0}}, 11);
        std::vector<AttachBroker::Step> steps{
            AttachBroker::await("subscribe"),
            AttachBroker::subscribed(7, vyn::wire::SubscribeOutcome::viewer())};
        for (std::uint64_t seq = 0; seq < events; ++seq)
            steps.push_back(AttachBroker::output(7, seq, output_bytes()));
        steps.push_back(AttachBroker::event<vyn::wire::kind::Exit>(vyn::wire::ExitEvent{7, 0}));
        broker.script(std::move(steps));
        auto client = vyn::wire::broker_connect_with_reader(socket, 0, std::chrono::seconds(10), true);
        if (!client) {
            state.SkipWithError("no broker");
            return;
        }
        vyn::net::xnode::AttachServeEnv env;
        env.broker_socket = socket;
        env.log = [](std::string_view) {};
        auto served = vyn::net::xnode::attach_serve(*client, env, 11, "e", std::string(64, 'b'), 0, 7,
                                                    at::AttachRecord{request});
        if (!served) state.SkipWithError("the attach failed");
        benchmark::DoNotOptimize(served);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * events * chunk));
}
BENCHMARK(BM_AttachServeRelaysOutput)->Unit(benchmark::kMillisecond);

void BM_AttachOutputBareEncode(benchmark::State& state) {
    const at::AttachRecord record = at::Output{1'234'567, vyn::proto::b64_encode(output_bytes())};
    for (auto _ : state) {
        std::string line = vyn::net::wire::ndjson_encode_line(record);
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_AttachOutputBareEncode);

}  // namespace
