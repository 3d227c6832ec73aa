// The classifier over a table of openers, the endpoint an opener names, and
// the retry, strike and breaker rules of the dispatch loop.
#include <gtest/gtest.h>

#include <random>

#include "vyn/brain/dispatch/classify.hpp"
#include "vyn/brain/dispatch/dispatch.hpp"
#include "vyn/net/wire/wanmsg.hpp"

namespace vyn::brain::dispatch {
namespace {

using namespace std::chrono_literals;
using K = StreamKind;

// A string "kind" settles the class on its own or leaves it Unknown. Only when "kind" is missing
// or not a string do the other keys count, so the row with "kind":5 still becomes a WanMsg.
TEST(DispatchClassify, OpenersTable) {
    // For "request" openers the extra keys pick the class: an endpoint with an event is Rest, the
    // same endpoint alone is Unknown. Presence of a key is enough, since a null shell_ref, target
    // or op_id still counts. A registry opener needs subnet with instance, or subnet with node and
    // label; subnet and node alone stay Unknown.
    const std::pair<std::string_view, K> cases[] = {
        {R"({"kind":"request","sync_id":1,"session_id":"a"})", K::Sync},
        {R"({"kind":"request","session_id":"a"})", K::Attach},
        {R"({"kind":"request","endpoint":"e","event":"wake"})", K::Rest},
        {R"({"kind":"request","owner":"o","shell_ref":null})", K::ShellLink},
        {R"({"kind":"request","serve_probe":true})", K::ServeProbe},
        {R"({"kind":"request","endpoint":"e","digest_pull":1})", K::DigestPull},
        {R"({"kind":"request","endpoint":"e"})", K::Unknown},
        {R"({"kind":"query"})", K::Update},
        {R"({"kind":"status_query"})", K::Update},
        {R"({"kind":"row"})", K::Notif},
        {R"({"kind":"knock"})", K::Knock},
        {R"({"kind":"fork"})", K::Fork},
        {R"({"kind":"presence"})", K::Presence},
        {R"({"kind":"redeem"})", K::Redeem},
        {R"({"kind":"seal"})", K::Seal},
        {R"({"kind":"seal_enrollment"})", K::Seal},
        {R"({"kind":"knock-answer"})", K::Answer},
        {R"({"kind":"web"})", K::Web},
        {R"({"kind":"serve_for"})", K::Web},
        {R"({"kind":"Knock"})", K::Unknown},
        {R"({"kind":"other","target":"e","op_id":"x"})", K::Unknown},
        {R"({"target":"e","op_id":"x"})", K::WanMsg},
        {R"({"kind":5,"target":"e","op_id":"x"})", K::WanMsg},
        {R"({"target":null,"op_id":null})", K::WanMsg},
        {R"({"subnet":"s","instance":"i"})", K::Registry},
        {R"({"subnet":"s","node":"n","label":"l"})", K::Registry},
        {R"({"subnet":"s","node":"n"})", K::Unknown},
        {R"(["target","op_id"])", K::Unknown},
        {R"("kind")", K::Unknown},
    };
    for (const auto& [text, kind] : cases) {
        auto opener = opener_parse(text);
        // Unknown is a classification, not a parse failure: a bare array or a bare string is valid
        // JSON and must get this far.
        ASSERT_TRUE(opener) << text;
        EXPECT_EQ(stream_kind_name(classify_opener(*opener)), stream_kind_name(kind)) << text;
    }
}

TEST(DispatchClassify, NonJsonOpenersDoNotParse) {
    // Truncated text and text after a complete value are refused just like an empty line, so a
    // parsed opener stands for the whole line.
    for (std::string_view text : {"", "not json", "{\"kind\":", "{} trailing"})
        EXPECT_FALSE(opener_parse(text)) << text;
    // Nesting past the bound is refused rather than followed.
    EXPECT_FALSE(opener_parse(std::string(100'000, '[') + std::string(100'000, ']')));
}

// Openers are a peer's bytes: any line at all parses or not, and classifies
// without throwing.
TEST(DispatchClassify, AnyBytesClassifyWithoutFault) {
    // The fixed seed makes a failing line come up again on the next run with the same standard
    // library.
    std::mt19937 rng(7);
    // Whole tokens rather than random bytes, so that some lines get past the parser and reach the
    // classifier with the keys it looks at. The byte 0xff can never occur in valid UTF-8.
    const std::string_view pieces[] = {"{", "}", "[", "]", "\"kind\"", "\"target\"", "\"op_id\"", ":", ",",
                                       "\"request\"", "null", "5", "\"", "\\", "\xff", "\x00", " "};
    // Both bounds of this distribution are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    for (int i = 0; i < 5000; ++i) {
        std::string line;
        for (int n = length(rng); n > 0; --n)
            line += pieces[pick(rng)];
        auto opener = opener_parse(line);
        // A refused line is a good result here; only parsed openers go on to the classifier.
        if (!opener) continue;
        const auto kind = classify_opener(*opener);
        // The endpoint is asked for under the kind just found, so the lookup meets fields that are
        // missing or of the wrong type. The value does not matter, only that nothing is thrown.
        EXPECT_NO_THROW((void)opener_endpoint(kind, *opener)) << line;
    }
}

// The message feed reads its first record from the parsed opener instead of
// the line: both readings must take and refuse the same lines, to the field.
TEST(DispatchClassify, AnOpenerReadsAsTheMessageItsLineDecodesTo) {
    // The lines vary optional fields, nulls, unknown keys, a byte order mark, repeated keys at the
    // top and nested, a missing or mistyped required field, and surrounding whitespace. No row
    // states whether it should be accepted; the test demands only that both readings agree.
    const std::string_view lines[] = {
        R"({"target":"bob","from":"al","body":"<e/>","op_id":"o1"})",
        R"({"target":"bob","from":"al","body":"<e/>","op_id":"o1","sender_proven":"al.x","sender_origin":"user"})",
        R"({"target":"bob","from":"al","body":"<e/>","op_id":"o1","sender_proven":null,"extra":-0})",
        "\xEF\xBB\xBF{\"target\":\"bob\",\"from\":\"al\",\"body\":\"b\",\"op_id\":\"o1\"}",
        R"({"target":"bob","from":"al","body":"<e/>","op_id":"o1","op_id":"o2"})",
        R"({"target":"bob","from":"al","body":"<e/>","op_id":"o1","x":{"a":1,"a":2}})",
        R"({"target":"bob","from":"al","body":"<e/>"})",
        R"({"target":"bob","from":"al","body":7,"op_id":"o1"})",
        " {\"target\":\"bob\",\"from\":\"al\",\"body\":\"b\",\"op_id\":\"o1\"}\r",
    };
    for (std::string_view line : lines) {
        const auto decoded = net::wire::ndjson_decode_line<net::wire::WanMessage>(line);
        const auto opener = opener_parse(line);
        // With no opener there is nothing to convert, so agreement means that the line decoder
        // refuses the line too.
        if (!opener) {
            EXPECT_FALSE(decoded) << line;
            continue;
        }
        const auto read = net::wire::wan_message_of_opener(*opener);
        // Must be an ASSERT: the comparison below dereferences both values after checking only
        // one.
        ASSERT_EQ(read.has_value(), decoded.has_value()) << line;
        if (read) {
            EXPECT_EQ(*read, *decoded) << line;
        }
    }
}

TEST(DispatchClassify, TheEndpointAnOpenerNames) {
    // One opener carries all the candidate fields with different values, so each expectation shows
    // which field its kind reads, and that it ignores the others.
    auto o = *opener_parse(
        R"({"target":"bob","op_id":"x","endpoint_id":"eid","endpoint":"ep","owner":"own"})");
    EXPECT_EQ(opener_endpoint(K::WanMsg, o), "bob");
    EXPECT_EQ(opener_endpoint(K::Attach, o), "eid");
    EXPECT_EQ(opener_endpoint(K::Rest, o), "ep");
    EXPECT_EQ(opener_endpoint(K::ShellLink, o), "own");
    // A knock yields no endpoint even though every field the other kinds read is present.
    EXPECT_EQ(opener_endpoint(K::Knock, o), std::nullopt);
    // A target that is not a string counts as no endpoint; the number is not turned into text.
    EXPECT_EQ(opener_endpoint(K::WanMsg, *opener_parse(R"({"target":7,"op_id":"x"})")), std::nullopt);
    EXPECT_EQ(opener_endpoint(K::WanMsg, *opener_parse(R"({"op_id":"x"})")), std::nullopt);
}

TEST(DispatchRules, NextRowState) {
    // Read once and passed in, so the retry time can be compared exactly.
    const auto now = Clock::now();
    using S = StreamRow::State;
    // The attempt is the strike count before this outcome. Strikes and wait are compared only for
    // rows that end in Retry, so their zeros in Done rows carry no expectation.
    struct Case {
        DispatchOutcome outcome;
        std::optional<K> kind;
        std::uint32_t attempt;
        S state;
        std::uint32_t strikes;
        std::chrono::milliseconds wait;
        bool retire;
    };
    const auto busy = DispatchOutcome::failed("net-stream-subscribe: subscriber busy");
    const auto plain = DispatchOutcome::failed("broken pipe");
    // A plain failure adds a strike and waits by the new count: attempt 0 gives strike 1 and
    // 500ms, attempt 1 gives strike 2 and 1000ms, attempt 2 gives up. A busy failure waits the
    // 4000ms passed in; a WanMsg keeps its 5 strikes and goes on, while a Registry stream is
    // charged and ends on its third. Only Registry rows that give up ask for retire.
    const Case cases[] = {
        {DispatchOutcome::served("x"), K::WanMsg, 2, S::Done, 0, 0ms, false},
        {DispatchOutcome::unknown(), std::nullopt, 0, S::Done, 0, 0ms, false},
        {busy, K::Registry, 0, S::Retry, 1, 4000ms, false},
        {busy, K::Registry, 1, S::Retry, 2, 4000ms, false},
        {busy, K::Registry, 2, S::Done, 0, 0ms, true},
        {busy, K::WanMsg, 5, S::Retry, 5, 4000ms, false},
        {busy, std::nullopt, 0, S::Retry, 0, 4000ms, false},
        {plain, K::WanMsg, 0, S::Retry, 1, 500ms, false},
        {plain, K::WanMsg, 1, S::Retry, 2, 1000ms, false},
        {plain, K::WanMsg, 2, S::Done, 0, 0ms, false},
        {plain, K::Registry, 2, S::Done, 0, 0ms, true},
    };
    for (const auto& c : cases) {
        const auto next = next_row_state(c.outcome, c.kind, c.attempt, now, 4000ms);
        const auto label = dispatch_outcome_debug(c.outcome) + " attempt " + std::to_string(c.attempt);
        EXPECT_EQ(next.row.state, c.state) << label;
        EXPECT_EQ(next.retire, c.retire) << label;
        if (c.state == S::Retry) {
            EXPECT_EQ(next.row.strikes, c.strikes) << label;
            EXPECT_EQ(next.row.at, now + c.wait) << label;
        }
    }
}

TEST(DispatchRules, BreakerWindowsDoubleToTheCapAndResetOnAServe) {
    DispatchBreaker breaker;
    const auto now = Clock::now();
    EXPECT_FALSE(breaker.open(now));
    std::vector<long> windows;
    // Five trips reach the cap, since 16000 doubled would be 32000 and is cut to 30000; the last
    // two show that it stays there.
    for (int i = 0; i < 7; ++i)
        windows.push_back(static_cast<long>(breaker.trip(now).count()));
    EXPECT_EQ(windows, (std::vector<long>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    // All trips happened at the same instant, so the last window runs to now + 30s. Its end is
    // exclusive: at exactly 30s the breaker is closed again.
    EXPECT_TRUE(breaker.open(now + 29s));
    EXPECT_FALSE(breaker.open(now + 30s));
    // A reset both closes the breaker and forgets the doubling, so the next trip starts at 2000ms.
    breaker.reset();
    EXPECT_FALSE(breaker.open(now));
    EXPECT_EQ(breaker.trip(now), 2000ms);
}

TEST(DispatchRules, BusyTextsDelaysAndTheEventLine) {
    // The busy phrases match anywhere in the text, but only in this exact letter case.
    for (std::string_view t : {"x subscriber busy y", "replay halted", "lease canceled at 4"})
        EXPECT_TRUE(is_busy_failure(t)) << t;
    for (std::string_view t : {"Subscriber Busy", "no such stream 4", ""})
        EXPECT_FALSE(is_busy_failure(t)) << t;
    // Counts 0 and 1 share the base delay; doubling starts with the second strike.
    EXPECT_EQ(retry_delay(0), 500ms);
    EXPECT_EQ(retry_delay(1), 500ms);
    EXPECT_EQ(retry_delay(2), 1000ms);
    // A stream with no kind yet is printed as unclassified, and the detail goes in unquoted even
    // when it holds an equals sign.
    EXPECT_EQ(dispatch_event_line(17, 4, std::nullopt, 1, 9, "breaker-trip", "window_ms=2000"),
              "DISPATCH_EV: gen=17 stream=4 family=unclassified attempt=1 conn=9 event=breaker-trip "
              "detail=window_ms=2000");
    EXPECT_EQ(dispatch_event_line(1, 2, K::Presence, 0, 3, "e", "d"),
              "DISPATCH_EV: gen=1 stream=2 family=Presence attempt=0 conn=3 event=e detail=d");
    // The debug form escapes inner quotes, so the end of the message stays unambiguous.
    EXPECT_EQ(dispatch_outcome_debug(DispatchOutcome::failed("a \"b\"")), R"(Failed("a \"b\""))");
}

}  // namespace
}  // namespace vyn::brain::dispatch
