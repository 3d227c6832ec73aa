// The rest records: their exact lines, the serving node's checks and replies,
// and what the requester makes of every way its wait can end.
#include "vyn/net/rest/rest_record.hpp"

#include <gtest/gtest.h>

namespace vyn::net::rest {
namespace {

using namespace std::chrono_literals;
// A fixed starting point for the waits. Every moment is passed in as an argument, so the tests
// move time forward by adding to it and never sleep.
const std::chrono::steady_clock::time_point t0{};

// Gives the exact bytes of a record, newline included, so key order and empty values can be
// compared as text.
std::string line_of(const RestRecord& record) {
    return wire::ndjson_encode_line(record);
}

TEST(RestRecord, IsWrittenKindFirstWithItsKeysInOrder) {
    EXPECT_EQ(line_of(rest_request("e", RestEvent::Wake, "o1")),
              "{\"kind\":\"request\",\"endpoint\":\"e\",\"event\":\"wake\",\"op_id\":\"o1\"}\n");
    // The same state before and after is no edge. The detail key is still written, as an empty
    // string; a reply without it would be refused on reading.
    EXPECT_EQ(line_of(rest_transition_reply(RestState::Active, RestState::Active)),
              "{\"kind\":\"reply\",\"outcome\":\"no_edge\",\"detail\":\"\"}\n");
}

TEST(RestRecord, ReadsKeysInAnyOrderAndRefusesBrokenLines) {
    auto read = [](std::string_view line) { return wire::ndjson_decode_line<RestRecord>(line); };
    auto loose =
        read(R"({"op_id":"o","extra":[1,{"a":2}],"event":"suspend","endpoint":"e","kind":"request"})");
    // The unknown key holds a nested array and object and has to be skipped whole. The kind comes
    // last here, so the reader cannot depend on seeing it first.
    ASSERT_TRUE(loose.has_value()) << loose.error().text();
    EXPECT_EQ(*loose, RestRecord(RestRequest{"e", "suspend", "o"}));

    // Each line differs in one respect from a readable one, so a refusal points at that respect
    // alone.
    const char* refused[] = {
        R"({"kind":"request","endpoint":"e","event":"wake"})",                          // op_id missing
        R"({"kind":"request","endpoint":"e","event":"wake","op_id":7})",                // not a string
        R"({"kind":"request","endpoint":"e","event":"wake","op_id":"o","op_id":"p"})",  // repeated
        R"({"kind":"Request","endpoint":"e","event":"wake","op_id":"o"})",              // kind case
        R"({"endpoint":"e","event":"wake","op_id":"o"})",                               // no kind
        R"({"kind":"reply","outcome":"edge"})",                                         // detail missing
    };
    for (const char* line : refused)
        EXPECT_FALSE(read(line).has_value()) << line;
}

TEST(RestCheck, AnUnknownEventIsAnsweredFailWithTheWordAndEndsWithTheLocalError) {
    auto request = wire::ndjson_decode_line<RestRecord>(
        R"({"kind":"request","endpoint":"e","event":"Wake","op_id":"o1"})");
    // Reading succeeds although the event is not a known one: the record keeps it as plain text,
    // and judging the word is left to rest_check. That way the requester gets an answer instead of
    // a dropped line.
    ASSERT_TRUE(request.has_value());
    auto checked = rest_check(std::get<RestRequest>(*request));
    ASSERT_FALSE(checked.has_value());
    // One refusal yields two texts. The reply names the word for the requester, while the local
    // error also carries the operation id o1.
    EXPECT_EQ(line_of(checked.error().reply),
              "{\"kind\":\"reply\",\"outcome\":\"fail\",\"detail\":\"unknown rest event Wake\"}\n");
    EXPECT_EQ(checked.error().local_error, "unknown event Wake (op o1)");
}

TEST(RestCheck, AnEndpointBreakingTheIdRuleIsRefusedBeforeAnyLookup) {
    // Covers a parent reference, both kinds of slash, the empty id and a control character. The
    // event is valid throughout, so the refusal can come only from the endpoint.
    for (const char* endpoint : {"..", "a/b", "", "x\\y", "a\x1b"}) {
        auto checked = rest_check(RestRequest{endpoint, "wake", "o"});
        ASSERT_FALSE(checked.has_value()) << endpoint;
        EXPECT_EQ(checked.error().reply.outcome, "fail");
        EXPECT_EQ(checked.error().reply.detail, *wire::endpoint_id_refusal(endpoint));
        EXPECT_TRUE(checked.error().reply.detail.starts_with("endpoint id \"")) << endpoint;
        // The refusal quotes the id, but the raw escape byte must not reach the reply, where it
        // could act on a terminal that prints it.
        EXPECT_EQ(checked.error().reply.detail.find('\x1b'), std::string::npos);
    }
    const RestRequest good{"worker", "suspend", "o"};
    auto admitted = rest_check(good);
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(admitted->event, RestEvent::Suspend);
    EXPECT_EQ(admitted->endpoint, "worker");
}

TEST(RestReply, NamesTheStatesOfAnEdgeAndLeavesNoEdgeEmpty) {
    // The detail is the two state names joined by an arrow, before first. Equal states give
    // no_edge and an empty detail, whichever state it is.
    const struct {
        RestState before, after;
        RestReply reply;
    } cases[] = {
        {RestState::Dormant, RestState::Active, {"edge", "Dormant->Active"}},
        {RestState::Suspended, RestState::Active, {"edge", "Suspended->Active"}},
        {RestState::Active, RestState::Suspended, {"edge", "Active->Suspended"}},
        {RestState::Suspended, RestState::Suspended, {"no_edge", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rest_transition_reply(c.before, c.after), c.reply) << c.reply.detail;
    EXPECT_EQ(rest_fail_reply("no such endpoint"), (RestReply{"fail", "no such endpoint"}));
}

TEST(RestReading, ReadsTheFirstReplyAndTakesAnyOtherWordAsAFailure) {
    using K = RestReading::Kind;
    // The word denied is no known outcome, yet it reads as a failure with its detail kept, so an
    // unfamiliar reply still ends the wait with a reason.
    const struct {
        const char* stream;
        RestReading reading;
    } cases[] = {
        {"{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Dormant->Active\"}\n",
         {K::Edge, "Dormant->Active"}},
        {"{\"kind\":\"reply\",\"outcome\":\"no_edge\",\"detail\":\"\"}\n", {K::NoEdge, ""}},
        {"{\"kind\":\"reply\",\"outcome\":\"denied\",\"detail\":\"why\"}\n", {K::Failed, "why"}},
        // A request record on the stream is skipped, and only the first reply counts.
        {"{\"kind\":\"request\",\"endpoint\":\"e\",\"event\":\"wake\",\"op_id\":\"o\"}\n"
         "{\"kind\":\"reply\",\"outcome\":\"fail\",\"detail\":\"busy\"}\n"
         "{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Dormant->Active\"}\n",
         {K::Failed, "busy"}},
    };
    for (const auto& c : cases) {
        auto wait = rest_reply_wait(t0, 30s);
        // The wait reports a value as soon as a whole reply has arrived, and the same outcome can
        // then be fetched with result().
        ASSERT_TRUE(wait.on_data(c.stream, t0 + 1s).has_value()) << c.stream;
        EXPECT_EQ(rest_reading(*wait.result()), c.reading) << c.stream;
    }

    // A stream that ends without a reply and one that breaks are told apart: the first has no
    // detail, the second keeps the error's text.
    auto ended = rest_reply_wait(t0, 30s);
    EXPECT_EQ(rest_reading(*ended.on_end(t0 + 1s)), (RestReading{K::Unanswered, ""}));
    auto failed = rest_reply_wait(t0, 30s);
    EXPECT_EQ(rest_reading(*failed.on_error("reset", t0 + 1s)), (RestReading{K::StreamFailed, "reset"}));
    // One deadline from the start: data does not restart it.
    auto once = rest_reply_wait(t0, 30s);
    // Half a line at 29 s settles nothing. At exactly 30 s the wait is over, so the bound itself
    // already counts as too late.
    EXPECT_FALSE(once.on_data("{\"kind\":", t0 + 29s).has_value());
    EXPECT_EQ(rest_reading(*once.on_clock(t0 + 30s)), (RestReading{K::TimedOut, ""}));
}

}  // namespace
}  // namespace vyn::net::rest
