// The peer line framing against the parser under it: ndjson_decode_batch over
// 10,000 wan message lines in 64 KiB chunks (the strict parse, duplicate keys
// refused at every depth, and the record codec), beside a bare nlohmann-json
// parse of the same lines. The decoder should keep at least half the bare
// parser's records per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/wanmsg.hpp"

namespace {

using namespace vyn::net::wire;

constexpr std::size_t lines = 10'000;
constexpr std::size_t chunk = 65'536;

const std::string& stream() {
    static const std::string bytes = [] {
        std::string out;
        const std::string node(64, 'a');
        for (std::size_t i = 0; i < lines; ++i) {
            WanMessage m;
            m.target = fmt::format("worker-{}", i % 17);
            m.from = i % 3 ? "cli" : "planner";
            m.body = fmt::format(
                "<EVENT type=\"msg\" from=\"{}\" msg-id=\"m{}\">please look at item {} \u2014 "
                "it needs a second pass</EVENT>",
                m.from, i, i);
            m.op_id = fmt::format("{}:cli:{}", node, i);
            if (i % 2) m.sender_proven = "planner";
            m.sender_origin = i % 5 ? "agent" : "user";
            out += ndjson_encode_line(m);
        }
        return out;
    }();
    return bytes;
}

void BM_NdjsonDecodeBatch(benchmark::State& state) {
    const std::string& bytes = stream();
    for (auto _ : state) {
        NdjsonDecoder<WanMessage> decoder;
        std::size_t records = 0;
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            records += ndjson_decode_batch(decoder, std::string_view(bytes).substr(at, chunk)).size();
        if (records != lines) state.SkipWithError("a record was lost");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NdjsonDecodeBatch)->Unit(benchmark::kMillisecond);

void BM_BareJsonParseOfTheSameLines(benchmark::State& state) {
    const std::string& bytes = stream();
    for (auto _ : state) {
        std::size_t records = 0;
        std::size_t from = 0;
        for (auto lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', from)) {
            auto doc = nlohmann::json::parse(std::string_view(bytes).substr(from, lf - from));
            records += doc.is_object();
            from = lf + 1;
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareJsonParseOfTheSameLines)->Unit(benchmark::kMillisecond);

}  // namespace
