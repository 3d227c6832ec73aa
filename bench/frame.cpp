// Frame encode and decode: the per-message cost of every daemon socket.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vyn/proto/base64.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_events.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/stream_opener.hpp"

using namespace vyn::wire;
using vyn::proto::b64_decode;
using vyn::proto::b64_encode;

namespace {

Envelope output_event(std::size_t bytes) {
    std::string data(bytes, 'x');
    return envelope_new(
        "output", Json{{"session_id", 7}, {"seq", 123456}, {"data_b64", b64_encode(data)}, {"sync", false}});
}

void BM_EncodeOutputFrame(benchmark::State& state) {
    auto env = output_event(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_frame(env));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeOutputFrame)->Arg(256)->Arg(4096)->Arg(1 << 20);

void BM_DecodeOutputFrame(benchmark::State& state) {
    auto frame = encode_frame(output_event(static_cast<std::size_t>(state.range(0)))).value();
    std::string_view body = std::string_view(frame).substr(4);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_envelope(body));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeOutputFrame)->Arg(256)->Arg(4096)->Arg(1 << 20);

// A payload object with many keys: parsing straight into the ordered form would
// be quadratic in the keys (a linear duplicate search per key).
void BM_DecodeWideObject(benchmark::State& state) {
    Json payload = Json::object();
    for (std::int64_t i = 0; i < state.range(0); ++i)
        payload[fmt::format("k{}", i)] = i;
    auto frame = encode_frame(envelope_new("x", payload)).value();
    std::string_view body = std::string_view(frame).substr(4);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_envelope(body));
}
BENCHMARK(BM_DecodeWideObject)->RangeMultiplier(8)->Range(64, 1 << 18);

// One 64 KiB chunk of a peer stream on its way to the brain: the broker's
// "net-stream-data" event, its frame, the frame read back, the record and its
// Base64 decoded, and the bytes fed to a fresh stream's opener. Every peer byte
// the brain reads takes this road.
void BM_StreamDataChunkToOpener(benchmark::State& state) {
    std::string chunk(std::size_t{65'536}, 'x');
    chunk[chunk.size() / 2] = '\n';  // the opener is pinned inside the chunk
    std::uint64_t seq = 0;
    for (auto _ : state) {
        auto frame = encode_frame(net_stream_data_event(3, seq++, chunk));
        auto envelope = decode_envelope(std::string_view(frame.value()).substr(4));
        auto data = decode_record<NetStreamData>(envelope.value().payload);
        auto bytes = b64_decode(data.value().data_b64);
        StreamOpener opener;
        opener.feed(bytes.value());
        benchmark::DoNotOptimize(opener.opener());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_StreamDataChunkToOpener);

void BM_Base64RoundTrip(benchmark::State& state) {
    std::string data(static_cast<std::size_t>(state.range(0)), '\x5a');
    for (auto _ : state)
        benchmark::DoNotOptimize(b64_decode(b64_encode(data)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(4096)->Arg(1 << 20);

}  // namespace
