// The digest pull records and the snapshot they carry: exact lines, the
// optional window, the serving node's gate, the snapshot text, and what the
// requester makes of every way its wait can end.
#include "vyn/net/digestpull/digest_pull_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyn/net/digestpull/snapshot_payload.hpp"

namespace vyn::net::digestpull {
namespace {

using namespace std::chrono_literals;
// The tests never read the clock. They hand every moment to the wait as an offset from this point,
// so thirty seconds of silence cost no real time.
const std::chrono::steady_clock::time_point t0{};

// Takes the line without its closing newline, so an encoded line must have that cut off first.
std::expected<DigestPullRecord, proto::RecordError> read(std::string_view line) {
    return wire::ndjson_decode_line<DigestPullRecord>(line);
}

// The input holds quotes and a real backslash followed by the letter n, not a newline. Such text
// is escaped once in the snapshot's JSON and again when that JSON becomes the payload string, so a
// missed level of escaping breaks the round trip.
SnapshotPayload sample_snapshot() {
    term::Turn turn;
    turn.input = "say \"hi\"\\now";
    turn.entries.push_back(term::DigestEntry{term::DigestEntry::Agent{"hello", 3, std::nullopt}});
    turn.input_seq = 2;
    return SnapshotPayload{term::Digest{{turn}}, 7};
}

// A window of 0 is still a window and is written out; only an absent one drops the key. The
// comparison is on exact bytes, so key order and the closing newline are fixed too.
TEST(DigestPullRecord, WritesTheWindowOnlyWhenThereIsOne) {
    EXPECT_EQ(wire::ndjson_encode_line(DigestPullRecord(digest_pull_request("e", std::nullopt, "o"))),
              "{\"kind\":\"request\",\"endpoint\":\"e\",\"digest_pull\":true,\"op_id\":\"o\"}\n");
    EXPECT_EQ(wire::ndjson_encode_line(DigestPullRecord(digest_pull_request("e", 0, "o"))),
              "{\"kind\":\"request\",\"endpoint\":\"e\",\"digest_pull\":true,\"window_turns\":0,\"op_id\":"
              "\"o\"}\n");
    EXPECT_EQ(wire::ndjson_encode_line(DigestPullRecord(digest_pull_no_digest_reply())),
              "{\"kind\":\"reply\",\"outcome\":\"no_digest\",\"payload\":\"\"}\n");
}

TEST(DigestPullRecord, ReadsANullWindowAsNoneAndAnyFlagValue) {
    auto got =
        read(R"({"op_id":"o","window_turns":null,"digest_pull":false,"endpoint":"e","kind":"request"})");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The flag is kept as it was read, false included, and the keys may come in any order.
    EXPECT_EQ(*got, DigestPullRecord(DigestPullRequest{"e", false, std::nullopt, "o"}));
    auto big =
        read(R"({"kind":"request","endpoint":"e","digest_pull":true,"window_turns":18446744073709551615,)"
             R"("op_id":"o"})");
    ASSERT_TRUE(big.has_value());
    // The largest 64-bit value must come back exactly, which it could not if it passed through a
    // double on the way.
    EXPECT_EQ(std::get<DigestPullRequest>(*big).window_turns, 18446744073709551615u);
}

TEST(DigestPullRecord, RefusesAWindowThatIsNotAnUnsignedIntegerAndAMissingFlag) {
    // The written form counts, not just the value: 1e2 and -0 are refused although they equal 100
    // and 0. The last entry is one past the 64-bit maximum.
    for (const char* window : {"-1", "1.5", "1e2", "-0", "\"5\"", "18446744073709551616"}) {
        const std::string line =
            std::string(R"({"kind":"request","endpoint":"e","digest_pull":true,"window_turns":)") + window +
            R"(,"op_id":"o"})";
        EXPECT_FALSE(read(line).has_value()) << window;
    }
    // The flag may be true or false but must be present and boolean. A reply needs its payload key
    // even when the outcome is ok.
    EXPECT_FALSE(read(R"({"kind":"request","endpoint":"e","op_id":"o"})").has_value());
    EXPECT_FALSE(read(R"({"kind":"request","endpoint":"e","digest_pull":"yes","op_id":"o"})").has_value());
    EXPECT_FALSE(read(R"({"kind":"reply","outcome":"ok"})").has_value());
}

// A refused check carries the complete reply to send back, outcome fail with the id rule's own
// message as payload. A passed check yields the endpoint's id. The empty id is refused like the
// path-like ones.
TEST(DigestPullCheck, AnEndpointBreakingTheIdRuleIsAnsweredFail) {
    for (const char* endpoint : {"..", "../other", "a/b", ""}) {
        auto checked = digest_pull_check(digest_pull_request(endpoint, std::nullopt, "o"));
        ASSERT_FALSE(checked.has_value()) << endpoint;
        EXPECT_EQ(checked.error(), (DigestPullReply{"fail", *wire::endpoint_id_refusal(endpoint)}));
    }
    const DigestPullRequest good = digest_pull_request("worker", 3, "o");
    EXPECT_EQ(digest_pull_check(good), "worker");
}

TEST(SnapshotPayload, IsCarriedAsEscapedTextWithExactlyItsTwoKeys) {
    const SnapshotPayload snapshot = sample_snapshot();
    // The first newline found must be the last character, which proves there is no other one; a
    // raw newline from the snapshot would split the record in two.
    const std::string line = wire::ndjson_encode_line(DigestPullRecord(digest_pull_ok_reply(snapshot)));
    // One line, the snapshot's quotes escaped inside the payload string.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = read(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    const auto& payload = std::get<DigestPullReply>(*back).payload;
    // The payload is itself JSON text, so it is parsed a second time after the record has been
    // decoded.
    const auto object = nlohmann::json::parse(payload);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 2u);
    EXPECT_TRUE(object.contains("digest") && object.contains("version"));
    EXPECT_EQ(snapshot_payload_parse(payload), snapshot);
}

// A repeated key is an error rather than the last value winning, and text after the closing brace
// is refused as well.
TEST(SnapshotPayload, RefusesTextThatIsNotASnapshotNamingTheFault) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"digest":{"turns":[]}})", "missing field `version`"},
        {R"({"version":1})", "missing field `digest`"},
        {R"({"digest":{"turns":[]},"version":-1})", "field `version`: expected u64"},
        {R"({"digest":{"turns":[]},"version":1,"version":2})", "duplicate key \"version\" in /"},
    };
    for (const auto& [text, error] : cases) {
        auto got = snapshot_payload_parse(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error(), error) << text;
    }
    EXPECT_FALSE(snapshot_payload_parse("not json").has_value());
    EXPECT_FALSE(snapshot_payload_parse(R"({"digest":{"turns":[]},"version":1} trailing)").has_value());
    // Unknown keys are ignored.
    EXPECT_TRUE(snapshot_payload_parse(R"({"digest":{"turns":[]},"version":1,"more":[]})").has_value());
}

TEST(DigestPullReading, ReadsEachOutcomeAndFailsAnUnreadablePayload) {
    using K = DigestPullReading::Kind;
    // Runs a reply along the requester's whole path: encoded to a line, fed to the wait as stream
    // data, then read from the wait's result. The result is dereferenced unchecked, so one
    // complete reply line must be enough to end the wait.
    auto reading_of = [](const DigestPullReply& reply) {
        auto wait = digest_pull_reply_wait(t0, 30s);
        wait.on_data(wire::ndjson_encode_line(DigestPullRecord(reply)), t0 + 1s);
        return digest_pull_reading(*wait.result());
    };
    const DigestPullReading ok = reading_of(digest_pull_ok_reply(sample_snapshot()));
    EXPECT_EQ(ok.kind, K::Snapshot);
    EXPECT_EQ(ok.snapshot, sample_snapshot());
    EXPECT_EQ(reading_of({"no_digest", "ignored"}).kind, K::NoDigest);
    // Denied and fail both become Failed with the payload as the text to show, while no_digest is
    // a kind of its own and its payload is not examined here.
    EXPECT_EQ(reading_of({"denied", "why"}), (DigestPullReading{K::Failed, {}, "why"}));
    EXPECT_EQ(reading_of({"fail", "digest service down"}),
              (DigestPullReading{K::Failed, {}, "digest service down"}));
    // An ok outcome is not enough: if the snapshot does not parse, the reading is Failed and the
    // parser's message follows a fixed prefix.
    const DigestPullReading unreadable = reading_of({"ok", R"({"digest":{"turns":[]}})"});
    EXPECT_EQ(unreadable,
              (DigestPullReading{K::Failed, {}, "unreadable snapshot payload: missing field `version`"}));
    EXPECT_TRUE(reading_of({"ok", "not json"}).text.starts_with("unreadable snapshot payload: "));
}

TEST(DigestPullReading, SilenceRestartsOnDataAndFailsAsNeverAnswered) {
    using K = DigestPullReading::Kind;
    auto wait = digest_pull_reply_wait(t0, 30s);
    // A request echoed back is skipped, and its data restarts the deadline.
    EXPECT_FALSE(
        wait.on_data("{\"kind\":\"request\",\"endpoint\":\"e\",\"digest_pull\":true,\"op_id\":\"o\"}\n",
                     t0 + 29s)
            .has_value());
    // Data at 29s moves the deadline from 30s to 59s, so the wait is still open at 58s and ends at
    // exactly 59s.
    EXPECT_FALSE(wait.on_clock(t0 + 58s).has_value());
    ASSERT_TRUE(wait.on_clock(t0 + 59s).has_value());
    EXPECT_EQ(digest_pull_reading(*wait.result()),
              (DigestPullReading{
                  K::NeverAnswered,
                  {},
                  "the node never answered — it may be running a version without cross-node digest"}));
    // A stream that closes without a reply is Unanswered, distinct from the NeverAnswered that
    // silence gives. A stream error is a third kind and keeps the error's text.
    auto ended = digest_pull_reply_wait(t0, 30s);
    EXPECT_EQ(digest_pull_reading(*ended.on_end(t0 + 1s)).kind, K::Unanswered);
    auto failed = digest_pull_reply_wait(t0, 30s);
    EXPECT_EQ(digest_pull_reading(*failed.on_error("reset", t0 + 1s)),
              (DigestPullReading{K::StreamFailed, {}, "reset"}));
}

}  // namespace
}  // namespace vyn::net::digestpull
