// The requesters' readings of the four request/reply families on the
// single-reply wait, fed a dialled node's stream in input-chosen chunks and
// then its end. Asserted: the reply is the first reply record a decoder of
// the whole family finds (requests skipped), and nothing fed after it is
// read; each reading follows its outcome word, any word outside the table
// being a failure that carries the reply's text; a digest snapshot is given
// only when its payload parses.
#include <chrono>
#include <optional>
#include <variant>

#include "harness.hpp"
#include "ndjson_properties.hpp"
#include "vyn/net/digestpull/snapshot_payload.hpp"
#include "vyn/net/rest/rest_record.hpp"
#include "vyn/net/serveprobe/serve_probe_record.hpp"
#include "vyn/net/shelllink/shell_link_record.hpp"

namespace {

using namespace vyn::net;
using namespace std::chrono_literals;

// The first reply of the whole family in the stream, decoded the plain way.
template <class V>
auto readings_first_reply(const vyn::fuzz::CutStream& in) {
    wire::NdjsonDecoder<V> plain(vyn::fuzz::fuzz_line_cap);
    std::optional<std::variant_alternative_t<1, V>> out;
    for (auto& record : wire::ndjson_decode_batch(plain, in.bytes)) {
        if (record.index() != 1) continue;
        out = std::get<1>(std::move(record));
        break;
    }
    return out;
}

// The wait's result over the cut stream and its end, checking that a second
// reply fed after the first is never read.
template <class Line, class V>
wire::ReplyWaitResult<Line> readings_wait(const vyn::fuzz::CutStream& in, const Line& late_reply) {
    const auto t0 = std::chrono::steady_clock::time_point{};
    wire::ReplyWait<Line> wait(t0, 30s, wire::ReplyBudget::CountsOnce, vyn::fuzz::fuzz_line_cap);
    for (std::string_view chunk : in.chunks)
        wait.on_data(chunk, t0 + 1s);
    wait.on_end(t0 + 2s);
    const auto result = *wait.result();
    wait.on_data(wire::ndjson_encode_line(late_reply), t0 + 3s);
    VYN_FUZZ_CHECK(wait.result()->kind == result.kind && wait.result()->reply == result.reply,
                   "nothing is read after the first reply");
    const auto expected = readings_first_reply<V>(in);
    VYN_FUZZ_CHECK(result.kind == (expected ? wire::ReplyWaitResult<Line>::Kind::Reply
                                            : wire::ReplyWaitResult<Line>::Kind::Ended),
                   "a reply settles the wait, or the stream ends unanswered");
    VYN_FUZZ_CHECK(!expected || std::get<0>(*result.reply) == *expected,
                   "the reply is the first reply record");
    return result;
}

void rest_readings(const vyn::fuzz::CutStream& in) {
    using K = rest::RestReading::Kind;
    const auto result =
        readings_wait<rest::RestReplyLine, rest::RestRecord>(in, rest::RestReply{"edge", "late"});
    const auto reading = rest::rest_reading(result);
    if (!result.reply) {
        VYN_FUZZ_CHECK(reading.kind == K::Unanswered, "an end without a reply is unanswered");
        return;
    }
    const auto& reply = std::get<0>(*result.reply);
    const K expected = reply.outcome == "edge" ? K::Edge : reply.outcome == "no_edge" ? K::NoEdge : K::Failed;
    VYN_FUZZ_CHECK(reading.kind == expected, "the reading follows the outcome word");
    VYN_FUZZ_CHECK(reading.kind == K::NoEdge || reading.text == reply.detail, "the detail is carried");
}

void digest_readings(const vyn::fuzz::CutStream& in) {
    using K = digestpull::DigestPullReading::Kind;
    const auto result = readings_wait<digestpull::DigestPullReplyLine, digestpull::DigestPullRecord>(
        in, digestpull::DigestPullReply{"fail", "late"});
    const auto reading = digestpull::digest_pull_reading(result);
    if (!result.reply) {
        VYN_FUZZ_CHECK(reading.kind == K::Unanswered, "an end without a reply is unanswered");
        return;
    }
    const auto& reply = std::get<0>(*result.reply);
    if (reply.outcome == "ok") {
        const auto parsed = digestpull::snapshot_payload_parse(reply.payload);
        VYN_FUZZ_CHECK(parsed.has_value() == (reading.kind == K::Snapshot),
                       "a snapshot only from a payload that parses");
        VYN_FUZZ_CHECK(parsed.has_value() || reading.text.starts_with("unreadable snapshot payload: "),
                       "an unreadable payload is named");
        VYN_FUZZ_CHECK(!parsed || *parsed == reading.snapshot, "the snapshot is the payload's");
    } else if (reply.outcome == "no_digest") {
        VYN_FUZZ_CHECK(reading.kind == K::NoDigest, "no_digest ignores its payload");
    } else {
        VYN_FUZZ_CHECK(reading.kind == K::Failed && reading.text == reply.payload,
                       "any other word fails with the payload as its reason");
    }
}

void shell_link_readings(const vyn::fuzz::CutStream& in) {
    using K = shelllink::ShellLinkReading::Kind;
    const auto result = readings_wait<shelllink::ShellLinkReplyLine, shelllink::ShellLinkRecord>(
        in, shelllink::ShellLinkReply{"ok", "late"});
    const auto reading = shelllink::shell_link_reading(result);
    if (!result.reply) {
        VYN_FUZZ_CHECK(reading.kind == K::Unanswered, "an end without a reply is unanswered");
        return;
    }
    const auto& reply = std::get<0>(*result.reply);
    const K expected = reply.outcome == "ok" ? K::Done : reply.outcome == "no_shell" ? K::NoShell : K::Failed;
    VYN_FUZZ_CHECK(reading.kind == expected, "the reading follows the outcome word");
    VYN_FUZZ_CHECK(reading.kind == K::NoShell || reading.text == reply.detail, "the detail is carried");
}

void serve_probe_readings(const vyn::fuzz::CutStream& in) {
    const auto result = readings_wait<serveprobe::ServeProbeReplyLine, serveprobe::ServeProbeRecord>(
        in, serveprobe::ServeProbeReply{true});
    const auto serving = serveprobe::serve_probe_reading(result);
    VYN_FUZZ_CHECK(serving.has_value(), "a reply or an end is never an error");
    VYN_FUZZ_CHECK(*serving == (result.reply && std::get<0>(*result.reply).serving),
                   "serving only from a reply that says so; an end is false");
}

}  // namespace

VYN_FUZZ_TARGET(request_readings) {
    const vyn::fuzz::CutStream in = vyn::fuzz::cut_stream(data, size);
    rest_readings(in);
    digest_readings(in);
    shell_link_readings(in);
    serve_probe_readings(in);
    return 0;
}
