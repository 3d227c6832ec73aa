// The peer line framing against the parser under it: ndjson_decode_batch over
// 10,000 wan message lines in 64 KiB chunks (the strict parse, duplicate keys
// refused at every depth, and the record codec), beside a bare nlohmann-json
// parse of the same lines. The decoder should keep at least half the bare
// parser's records per second.
//
// And one attach `Output` record of 16 KiB (every chunk a remote controller
// sees is one), written and read back as a line (repeats listed and judged by
// the record's keys), beside a bare nlohmann-json dump and parse of the same
// object: the record should take at most twice the bare time.
//
// And the lines of the four request/reply families (rest, digest pull, shell
// link, serve probe), requests and replies, each family's stream read by its
// own decoder, with "ok" digest replies carrying a 64 KiB snapshot among them,
// beside a bare parse of the same lines: at least half the bare records per second.
// And the ten records of the knock, answer, redeem, presence and fork streams,
// each as 10,000 lines decoded in 64 KiB chunks beside a bare parse of the
// same lines: each should keep at least half the bare parser's records per
// second.
//
// And two transfer streams beside a bare parse of the same lines, each to keep
// at least half the bare records per second: 5000 registry feed label lines
// through the feed batcher (the slower path: each line is tried as an
// instance record first), and 64 sync chunk lines of 65,536 bytes each, their
// base64 decoded to the piece. And a web answer of 64 chunk lines of 65,536
// bytes each, read by the fetching node's state machine (base64 decoded),
// beside a bare parse of the same lines: at least half the bare records per
// second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vyn/net/answermsg/answermsg.hpp"
#include "vyn/net/attach/attach_record.hpp"
#include "vyn/net/digestpull/snapshot_payload.hpp"
#include "vyn/net/forkmsg/forkmsg.hpp"
#include "vyn/net/knockmsg/knockmsg.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"
#include "vyn/net/replicate/feed_records.hpp"
#include "vyn/net/rest/rest_record.hpp"
#include "vyn/net/serveprobe/serve_probe_record.hpp"
#include "vyn/net/shelllink/shell_link_record.hpp"
#include "vyn/net/sync/pieces.hpp"
#include "vyn/net/sync/sync_records.hpp"
#include "vyn/net/webmsg/web_fetch.hpp"
#include "vyn/net/webmsg/web_records.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/wanmsg.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/limits.hpp"

namespace {

using namespace vyn::net::wire;

// Times decoders of newline-ended JSON records against a plain JSON parse of the same bytes. The
// input texts are built once, in function-local statics, on the first call from a benchmark,
// before its timed loop starts, so building them is not measured. The decoding side cuts a stream
// into pieces regardless of line ends and checks that what came out matches what went in, while
// the bare side walks from newline to newline. Both sides of a pair report the same item count per
// iteration, which makes their items-per-second figures directly comparable.
constexpr std::size_t lines = 10'000;
// Pieces of this size rarely end on a newline, so a decoder has to carry an unfinished line from
// one call to the next. The last piece of a stream is simply shorter, since substr clamps its
// length.
constexpr std::size_t chunk = 65'536;

// The message fields vary with the index, so consecutive lines differ in length and content. The
// returned reference stays valid for the whole run.
const std::string& stream() {
    static const std::string bytes = [] {
        std::string out;
        const std::string node(64, 'a');
        for (std::size_t i = 0; i < lines; ++i) {
            WanMessage m;
            m.target = fmt::format("worker-{}", i % 17);
            m.from = i % 3 ? "cli" : "planner";
            // The body holds double quotes and a character outside ASCII. JSON must escape the
            // quotes, so both parsers have to unescape this string rather than copy it straight
            // through.
            m.body = fmt::format(
                "<EVENT type=\"msg\" from=\"{}\" msg-id=\"m{}\">please look at item {} \u2014 "
                "it needs a second pass</EVENT>",
                m.from, i, i);
            m.op_id = fmt::format("{}:cli:{}", node, i);
            // Even-numbered messages leave this field at its default, so the stream mixes messages
            // with and without a value here.
            if (i % 2) m.sender_proven = "planner";
            m.sender_origin = i % 5 ? "agent" : "user";
            // The encoder ends each line with its own newline, so plain appending yields a
            // well-formed stream.
            out += ndjson_encode_line(m);
        }
        return out;
    }();
    return bytes;
}

// Each iteration starts with a new decoder, so no partial line or other state from the previous
// pass can affect the next one.
void BM_NdjsonDecodeBatch(benchmark::State& state) {
    const std::string& bytes = stream();
    for (auto _ : state) {
        NdjsonDecoder<WanMessage> decoder;
        std::size_t records = 0;
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            records += ndjson_decode_batch(decoder, std::string_view(bytes).substr(at, chunk)).size();
        // A decoder that dropped lines would look faster than it is, so a pass counts only if all
        // 10,000 records came out.
        if (records != lines) state.SkipWithError("a record was lost");
        benchmark::DoNotOptimize(records);
    }
    // Items are records, so the report shows records per second, the figure to hold against the
    // bare parse.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NdjsonDecodeBatch)->Unit(benchmark::kMillisecond);

// Each line is parsed separately into a document that is dropped at once. There is no chunking
// here: the whole stream is scanned in place.
void BM_BareJsonParseOfTheSameLines(benchmark::State& state) {
    const std::string& bytes = stream();
    for (auto _ : state) {
        std::size_t records = 0;
        std::size_t from = 0;
        // The step expression searches from the offset that the body has just updated. For the
        // text {} newline {} newline, lf is 2, from becomes 3, and the next lf is 5. Text after
        // the last newline would not be parsed.
        for (auto lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', from)) {
            auto doc = nlohmann::json::parse(std::string_view(bytes).substr(from, lf - from));
            // The bool adds 0 or 1. Using the document this way, and passing the total to
            // DoNotOptimize, keeps the parse from being discarded as unused work.
            records += doc.is_object();
            from = lf + 1;
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareJsonParseOfTheSameLines)->Unit(benchmark::kMillisecond);

// 16 KiB of terminal output, as the host encodes it.
const vyn::net::attach::Output& output_16k() {
    // Built once and shared by both attach benchmarks, so they handle the same base64 text.
    static const vyn::net::attach::Output out = [] {
        std::string bytes;
        // Whole lines are added until the text is at least 16,384 bytes long, and the resize below
        // then trims it to exactly that, possibly in the middle of a line. The size therefore does
        // not depend on how long the numbered lines are.
        for (std::size_t i = 0; bytes.size() < 16'384; ++i)
            bytes += fmt::format("\x1b[32mline {}\x1b[0m of the session's output\r\n", i);
        bytes.resize(16'384);
        return vyn::net::attach::Output{1'234'567, vyn::proto::b64_encode(bytes)};
    }();
    return out;
}

void BM_AttachOutputWriteAndRead(benchmark::State& state) {
    // The Output is placed in the record type once, outside the loop, so this copy is not part of
    // the measured time.
    const vyn::net::attach::AttachRecord record = output_16k();
    for (auto _ : state) {
        std::string line = ndjson_encode_line(record);
        // The single-line decoder is given the line without the newline that the encoder appended;
        // the batch decoders above need that newline to find where a line ends.
        line.pop_back();
        auto back = ndjson_decode_line<vyn::net::attach::AttachRecord>(line);
        if (!back) state.SkipWithError("the record did not read back");
        benchmark::DoNotOptimize(back);
    }
    // The byte count is the length of the base64 text, about a third more than the 16 KiB of raw
    // output, and leaves out the rest of the line. The bare benchmark counts the same length, so
    // the ratio of the two rates is the ratio of the times.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_16k().data_b64.size()));
}
BENCHMARK(BM_AttachOutputWriteAndRead);

void BM_BareJsonDumpAndParseOfTheSameOutput(benchmark::State& state) {
    const auto& out = output_16k();
    for (auto _ : state) {
        // The object is rebuilt in each iteration, so copying the base64 text into it counts
        // toward the bare time along with the dump and the parse.
        nlohmann::json object = {{"kind", "output"}, {"seq", out.seq}, {"data_b64", out.data_b64}};
        const std::string line = object.dump();
        auto back = nlohmann::json::parse(line);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.data_b64.size()));
}
BENCHMARK(BM_BareJsonDumpAndParseOfTheSameOutput);

// One stream per family, 2,500 lines each; every 100th digest line an "ok"
// reply with a snapshot of at least 64 KiB.
struct FamilyStreams {
    // The families are kept apart because each has its own record type, and a decoder is
    // instantiated for just one record type.
    std::string rest, digest, shell, probe;
    // Total over all four streams, used both as the expected record count and as the reported item
    // count.
    std::size_t lines = 0;
};

const FamilyStreams& family_streams() {
    static const FamilyStreams streams = [] {
        using namespace vyn::net;
        digestpull::SnapshotPayload big;
        big.version = 41;
        // The payload is encoded again before each added turn to measure its real size, so the
        // loop stops at the first turn that brings the text to 65,536 bytes or more. That repeated
        // encoding is slow, but it happens once and outside the timing.
        for (std::uint64_t i = 0; digestpull::snapshot_payload_text(big).size() < 65'536; ++i) {
            vyn::term::Turn turn;
            turn.input = fmt::format("please look at \"item {}\" again", i);
            turn.entries.push_back(vyn::term::DigestEntry{vyn::term::DigestEntry::Agent{
                fmt::format("Looked at item {}: the second pass found three places to tidy.", i), i,
                std::nullopt}});
            turn.entries.push_back(vyn::term::DigestEntry{vyn::term::DigestEntry::ToolSprint{
                {{"Read", fmt::format("src/item_{}.cpp", i)}, {"Edit", "src/item.hpp"}},
                i + 1,
                std::nullopt}});
            turn.input_seq = i;
            big.digest.turns.push_back(std::move(turn));
        }
        // One large reply is prepared here and reused for all the "ok" lines, so the snapshot does
        // not have to be assembled again for each of them.
        const digestpull::DigestPullReply ok = digestpull::digest_pull_ok_reply(big);
        FamilyStreams out;
        constexpr std::size_t per_family = 2'500;
        for (std::size_t i = 0; i < per_family; ++i) {
            const std::string endpoint = fmt::format("worker-{}", i % 17);
            const std::string op = fmt::format("op-{}", i);
            // Odd lines are requests and even lines replies. Both arms are wrapped in the record
            // type because the conditional operator needs one common type.
            out.rest += wire::ndjson_encode_line(
                i % 2 ? rest::RestRecord(rest::rest_request(endpoint, rest::RestEvent::Wake, op))
                      : rest::RestRecord(
                            rest::rest_transition_reply(rest::RestState::Dormant, rest::RestState::Active)));
            // The test for a multiple of 100 must come first, as those indexes are even and would
            // otherwise become "no digest" replies. Of 2,500 lines, 25 are large replies, 1,225
            // are "no digest" replies and 1,250 are requests. The 25 large ones carry at least 1.6
            // MB, and each is longer than one chunk, so the decoder has to join it from several
            // calls.
            out.digest += wire::ndjson_encode_line(
                i % 100 == 0 ? digestpull::DigestPullRecord(ok)
                : i % 2      ? digestpull::DigestPullRecord(digestpull::digest_pull_request(endpoint, 3, op))
                             : digestpull::DigestPullRecord(digestpull::digest_pull_no_digest_reply()));
            out.shell +=
                wire::ndjson_encode_line(i % 2 ? shelllink::ShellLinkRecord(shelllink::shell_link_cmd_request(
                                                     endpoint, "build", "test", {"--filter", "net"}, op))
                                               : shelllink::ShellLinkRecord(shelllink::ShellLinkReply{
                                                     "ok", "spooled op=test at build"}));
            out.probe += wire::ndjson_encode_line(
                i % 2 ? serveprobe::ServeProbeRecord(serveprobe::ServeProbeRequest{"lab"})
                      : serveprobe::ServeProbeRecord(serveprobe::ServeProbeReply{true}));
        }
        // Each pass of the loop adds one line to each of the four streams, which gives 10,000. A
        // family added to the loop must be counted here too, or the check in the benchmark fails.
        out.lines = 4 * per_family;
        return out;
    }();
    return streams;
}

// Decodes a whole stream with a single decoder and returns the number of records. The decoder must
// live across all the calls, because a line cut at a chunk boundary is completed by the next
// chunk.
template <class R>
std::size_t decode_stream(const std::string& bytes) {
    NdjsonDecoder<R> decoder;
    std::size_t records = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        records += ndjson_decode_batch(decoder, std::string_view(bytes).substr(at, chunk)).size();
    return records;
}

std::size_t family_bytes(const FamilyStreams& s) {
    return s.rest.size() + s.digest.size() + s.shell.size() + s.probe.size();
}

void BM_RequestReplyFamilyLines(benchmark::State& state) {
    using namespace vyn::net;
    const FamilyStreams& s = family_streams();
    for (auto _ : state) {
        // The streams are decoded one after another, each by a fresh decoder of its own type, and
        // only the sum is checked.
        const std::size_t records = decode_stream<rest::RestRecord>(s.rest) +
                                    decode_stream<digestpull::DigestPullRecord>(s.digest) +
                                    decode_stream<shelllink::ShellLinkRecord>(s.shell) +
                                    decode_stream<serveprobe::ServeProbeRecord>(s.probe);
        if (records != s.lines) state.SkipWithError("a record was lost");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * family_bytes(s)));
}
BENCHMARK(BM_RequestReplyFamilyLines)->Unit(benchmark::kMillisecond);

void BM_BareJsonParseOfTheFamilyLines(benchmark::State& state) {
    const FamilyStreams& s = family_streams();
    for (auto _ : state) {
        std::size_t records = 0;
        // The list holds pointers because a braced list of the strings themselves would copy all
        // four streams in every iteration and add that to the bare time.
        for (const std::string* bytes : {&s.rest, &s.digest, &s.shell, &s.probe}) {
            // The offset restarts at zero for each stream; one carried over from the previous
            // string would skip lines.
            std::size_t from = 0;
            for (auto lf = bytes->find('\n'); lf != std::string::npos; lf = bytes->find('\n', from)) {
                auto doc = nlohmann::json::parse(std::string_view(*bytes).substr(from, lf - from));
                records += doc.is_object();
                from = lf + 1;
            }
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * family_bytes(s)));
}
BENCHMARK(BM_BareJsonParseOfTheFamilyLines)->Unit(benchmark::kMillisecond);
// The bare parse of every line of `bytes`, for the comparisons below.
void bare_parse_lines(benchmark::State& state, const std::string& bytes, std::size_t count) {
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
    // The caller supplies the item count, so that it can match the unit its decoding counterpart
    // reports, even where that is not the number of lines.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

constexpr std::size_t feed_labels = 5'000;

// Each line has its own id and a timestamp one higher than the line before, so no update repeats
// an earlier one. The id is the index as 64 zero-padded hex digits: 255 becomes 62 zeros followed
// by ff.
const std::string& label_stream() {
    static const std::string bytes = [] {
        std::string out;
        for (std::size_t i = 0; i < feed_labels; ++i)
            out += ndjson_encode_line(vyn::net::replicate::RegistryFeedRecord{
                vyn::net::replicate::NodeLabelUpdate{"home", fmt::format("{:064x}", i),
                                                     fmt::format("build box {}", i), 1'700'000'000'000 + i}});
        return out;
    }();
    return bytes;
}

void BM_FeedBatcherLabelLines(benchmark::State& state) {
    const std::string& bytes = label_stream();
    for (auto _ : state) {
        // Declared before the batcher because the callback holds a reference to it, so the counter
        // outlives the batcher. Records arrive through that callback in batches, hence the sum of
        // batch sizes.
        std::size_t records = 0;
        vyn::net::replicate::FeedBatcher batcher(
            "peer", [&](vyn::net::replicate::FeedBatch&& batch) { records += batch.size(); });
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            batcher.deliver(std::string_view(bytes).substr(at, chunk));
        // The count is compared only after this call, so records handed over while the batcher is
        // being ended are included.
        batcher.end();
        if (records != feed_labels) state.SkipWithError("a record was lost");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * feed_labels));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FeedBatcherLabelLines)->Unit(benchmark::kMillisecond);

void BM_BareJsonParseOfTheLabelLines(benchmark::State& state) {
    bare_parse_lines(state, label_stream(), feed_labels);
}
BENCHMARK(BM_BareJsonParseOfTheLabelLines)->Unit(benchmark::kMillisecond);

// With pieces of 65,536 bytes this is 4 MiB of raw data per pass. In base64 a piece takes about
// 87,000 characters, more than one read chunk, so each chunk line spans at least two calls to its
// decoder.
constexpr std::size_t transfer_chunks = 64;

const std::string& chunk_stream() {
    static const std::string bytes = [] {
        std::string piece(vyn::proto::limits::transfer_piece_bytes, '\0');
        // The cast keeps the low eight bits: index 100 gives 700 + 1 = 701, which is stored as
        // 189. The slowly growing i / 97 term shifts the pattern, so the data does not just repeat
        // every 256 bytes.
        for (std::size_t i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<char>(i * 7 + i / 97);
        const std::string b64 = vyn::proto::b64_encode(piece);
        std::string out;
        // The same encoded piece is used in each line and only the offset moves on by one piece
        // length: 0, 65,536, 131,072 and so on.
        for (std::size_t i = 0; i < transfer_chunks; ++i)
            out += ndjson_encode_line(
                vyn::net::sync::SyncRecord{vyn::net::sync::Chunk{"pull-1", i * piece.size(), b64}});
        return out;
    }();
    return bytes;
}

void BM_SyncChunkLinesDecoded(benchmark::State& state) {
    const std::string& bytes = chunk_stream();
    for (auto _ : state) {
        NdjsonDecoder<vyn::net::sync::SyncRecord> decoder;
        std::size_t pieces = 0;
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            for (auto& record : ndjson_decode_batch(decoder, std::string_view(bytes).substr(at, chunk))) {
                // The stream holds nothing but Chunk records; std::get would throw on any other
                // alternative. The base64 is decoded inside the timed loop, which the bare parse
                // does not have to do.
                auto piece = vyn::net::sync::piece_from_b64(std::get<vyn::net::sync::Chunk>(record).data_b64);
                // A piece that fails to decode adds nothing, so it is caught by the count check
                // after the loop just as a missing line is.
                pieces += piece.has_value();
            }
        if (pieces != transfer_chunks) state.SkipWithError("a piece was lost");
        benchmark::DoNotOptimize(pieces);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * transfer_chunks));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SyncChunkLinesDecoded)->Unit(benchmark::kMillisecond);

void BM_BareJsonParseOfTheChunkLines(benchmark::State& state) {
    bare_parse_lines(state, chunk_stream(), transfer_chunks);
}
BENCHMARK(BM_BareJsonParseOfTheChunkLines)->Unit(benchmark::kMillisecond);

// A complete answer in the order the reader takes it: the reply with status and headers, 64 chunk
// lines, then the closing record, 66 lines in all.
const std::string& web_chunk_stream() {
    static const std::string bytes = [] {
        std::string piece(vyn::proto::limits::transfer_piece_bytes, '\0');
        // Same scheme as the sync piece with other factors: index 100 gives 1,300 + 1 = 1,301,
        // which is stored as 21.
        for (std::size_t i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<char>(i * 13 + i / 89);
        const std::string b64 = vyn::proto::b64_encode(piece);
        using namespace vyn::net::webmsg;
        std::string out = ndjson_encode_line(WebRecord{WebReply{200, {{"content-type", "application/pdf"}}}});
        for (std::size_t i = 0; i < transfer_chunks; ++i)
            out += ndjson_encode_line(WebRecord{WebChunk{b64}});
        // Without this line the answer would not be complete, and the benchmark below requires the
        // reader to reach its Ended state.
        out += ndjson_encode_line(WebRecord{WebDone{}});
        return out;
    }();
    return bytes;
}

void BM_WebChunkLinesDecoded(benchmark::State& state) {
    const std::string& bytes = web_chunk_stream();
    // The clock is read once, so reading it is not timed, and each on_data call gets the same
    // instant the fetch was created with. However long the benchmark runs, no time passes from the
    // reader's point of view.
    const auto now = vyn::net::webmsg::WebFetch::Clock::now();
    for (auto _ : state) {
        // A new reader for each pass, since the previous one has already reached the end of its
        // answer.
        vyn::net::webmsg::WebFetch fetch(now);
        std::size_t body = 0;
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            for (const auto& piece : fetch.on_data(std::string_view(bytes).substr(at, chunk), now).body)
                body += piece.size();
        // Both conditions are needed. The byte total, 64 x 65,536 = 4,194,304, shows that no piece
        // was lost or shortened, and the state shows that the closing line was read as well.
        if (body != transfer_chunks * vyn::proto::limits::transfer_piece_bytes ||
            fetch.state() != vyn::net::webmsg::WebFetch::State::Ended)
            state.SkipWithError("a piece was lost");
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * transfer_chunks));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WebChunkLinesDecoded)->Unit(benchmark::kMillisecond);

void BM_BareJsonParseOfTheWebChunkLines(benchmark::State& state) {
    // Reports 64 items although the stream has 66 lines. The decoding benchmark also reports 64,
    // so the two rates still compare directly.
    bare_parse_lines(state, web_chunk_stream(), transfer_chunks);
}
BENCHMARK(BM_BareJsonParseOfTheWebChunkLines)->Unit(benchmark::kMillisecond);

// One line of each of the ten request and reply records, the i-th of a stream.
template <class R>
R peer_request_line(std::size_t i);
// The record type appears only in the return type, so callers must name it, and each type needs a
// specialization because the general template has no body. Here every fourth line has an empty
// list, and the two flags vary independently of it. Index 255 gives the id k-0000000000ff.
template <>
KnockRecord peer_request_line(std::size_t i) {
    return knock_record_new(fmt::format("k-{:012x}", i), fmt::format("worker-{}", i % 13), "planner",
                            i % 4 ? std::vector<std::string>{"MSG", "DIGEST"} : std::vector<std::string>{},
                            i % 2, i % 7 == 0);
}
// Every ninth line, starting with the first, is RateLimited and the others are Queued.
template <>
KnockReply peer_request_line(std::size_t i) {
    return knock_reply(i % 9 ? KnockOutcome::Queued : KnockOutcome::RateLimited);
}
template <>
AnswerRecord peer_request_line(std::size_t i) {
    return answer_record_new(fmt::format("k-{:012x}", i), "planner", i % 3);
}
template <>
AnswerReply peer_request_line(std::size_t i) {
    return i % 2 ? answer_reply_applied() : answer_reply_ignored();
}
// The two tests on i % 5 belong together: the worker name is empty exactly when the last argument
// is true. The second argument is 32 hex digits that differ from line to line; index 1 gives 7919,
// so it ends in 1eef.
template <>
RedeemRecord peer_request_line(std::size_t i) {
    return redeem_record_new(fmt::format("redeem-{}", 1'700'000'000'000 + i),
                             fmt::format("{:032x}", i * 7919), i % 5 ? fmt::format("worker-{}", i % 13) : "",
                             i % 5 == 0);
}
// Multiples of four are refusals. The other lines cover all four combinations of the two flags, at
// indexes 1, 2, 3 and 6 for the first time.
template <>
RedeemReply peer_request_line(std::size_t i) {
    return i % 4 ? redeem_reply_redeemed("planner", {"MSG", "RC_VIEW", "DIGEST"}, i % 2, i % 3 == 0)
                 : redeem_reply_refused();
}
// Every third line passes an empty second argument, so both the empty and the filled form are
// decoded.
template <>
PresenceRecord peer_request_line(std::size_t i) {
    return presence_record_new(fmt::format("p-{:012x}", i), i % 3 ? "worker-1" : "",
                               fmt::format("w-{}", i % 17));
}
// Cycles through the enum values 0 to 3 by number, so renumbering or removing values of Presence
// changes what this stream contains.
template <>
PresenceReply peer_request_line(std::size_t i) {
    return presence_reply_new(static_cast<Presence>(i % 4));
}
template <>
ForkRecord peer_request_line(std::size_t i) {
    return fork_record_new(fmt::format("fork-{}", 1'700'000'000'000 + i), "planner",
                           fmt::format("planner-{}", i), "team");
}
// Every third line is the "no subnet" reply, built by its own function, and the rest are plain
// Forked outcomes.
template <>
ForkReply peer_request_line(std::size_t i) {
    return i % 3 ? fork_reply(ForkOutcome::Forked) : fork_reply_no_subnet("team");
}

// Each record type gets its own static text, because every instantiation of a function template
// has its own local statics. The decoding and the bare benchmark of one type therefore read the
// same bytes, built by whichever runs first.
template <class R>
const std::string& peer_request_stream() {
    static const std::string bytes = [] {
        std::string out;
        for (std::size_t i = 0; i < lines; ++i)
            out += ndjson_encode_line(peer_request_line<R>(i));
        return out;
    }();
    return bytes;
}

// One instantiation per record type. Only items are reported here and in the bare counterpart, so
// the pair is compared by records per second.
template <class R>
void BM_PeerRequestDecodeBatch(benchmark::State& state) {
    const std::string& bytes = peer_request_stream<R>();
    for (auto _ : state) {
        NdjsonDecoder<R> decoder;
        std::size_t records = 0;
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            records += ndjson_decode_batch(decoder, std::string_view(bytes).substr(at, chunk)).size();
        if (records != lines) state.SkipWithError("a record was lost");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
}

template <class R>
void BM_PeerRequestBareParse(benchmark::State& state) {
    const std::string& bytes = peer_request_stream<R>();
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
}

// Registers the decoding benchmark and its bare counterpart next to each other, so the two figures
// to compare appear together. The last statement has no semicolon because the line using the macro
// supplies it.
#define VYN_PEER_REQUEST_BENCH(R)                                                    \
    BENCHMARK_TEMPLATE(BM_PeerRequestDecodeBatch, R)->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(BM_PeerRequestBareParse, R)->Unit(benchmark::kMillisecond)
// A further record type needs both a line here and a peer_request_line specialization.
VYN_PEER_REQUEST_BENCH(KnockRecord);
VYN_PEER_REQUEST_BENCH(KnockReply);
VYN_PEER_REQUEST_BENCH(AnswerRecord);
VYN_PEER_REQUEST_BENCH(AnswerReply);
VYN_PEER_REQUEST_BENCH(RedeemRecord);
VYN_PEER_REQUEST_BENCH(RedeemReply);
VYN_PEER_REQUEST_BENCH(PresenceRecord);
VYN_PEER_REQUEST_BENCH(PresenceReply);
VYN_PEER_REQUEST_BENCH(ForkRecord);
VYN_PEER_REQUEST_BENCH(ForkReply);

}  // namespace
