// Markup costs on a 4 KiB message body: every message to an agent session is
// escaped, rendered, parsed back and often chunked, so these run per message.
#include <benchmark/benchmark.h>

#include <string>

#include "vyn/proto/event_chunk.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/markup_escape.hpp"

namespace {

// A body like agent prose: mostly plain text, some markup characters and
// line breaks, a few multi-byte characters.
std::string body_4k() {
    const std::string unit =
        "Review the change in src/a.cpp: if (x < y && y > 0) { say \"ok\"; }\r\n日本語 line\n";
    std::string s;
    while (s.size() < 4096)
        s += unit;
    s.resize(4096);
    while ((static_cast<unsigned char>(s.back()) & 0xC0) == 0x80 ||
           static_cast<unsigned char>(s.back()) >= 0xC0) {
        s.pop_back();  // keep the body valid UTF-8
    }
    return s;
}

void BM_EscapeText(benchmark::State& state) {
    const std::string body = body_4k();
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::proto::escape_text(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EscapeText);

void BM_UnescapeText(benchmark::State& state) {
    const std::string escaped = vyn::proto::escape_text(body_4k());
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::proto::unescape_text(escaped));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * escaped.size()));
}
BENCHMARK(BM_UnescapeText);

void BM_RenderMsgEvent(benchmark::State& state) {
    const std::string body = body_4k();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vyn::proto::render_msg_event("builder-1", {{"msg-id", "k7f3"}}, body));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RenderMsgEvent);

void BM_ParseEvent(benchmark::State& state) {
    const std::string element =
        vyn::proto::render_msg_event("builder-1", {{"msg-id", "k7f3"}, {"reply-to", "k7f2"}}, body_4k());
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::proto::parse_event(element));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * element.size()));
}
BENCHMARK(BM_ParseEvent);

void BM_ChunkEvent400(benchmark::State& state) {
    const std::string element = vyn::proto::render_msg_event("builder-1", {{"msg-id", "k7f3"}}, body_4k());
    for (auto _ : state)
        benchmark::DoNotOptimize(vyn::proto::chunk_event(element, 400, "00c0ffee"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * element.size()));
}
BENCHMARK(BM_ChunkEvent400);

}  // namespace
