// The serving side's read of a request/reply stream on a fake clock: replies
// and undecodable lines are skipped, the first request is served alone and
// nothing after it is read; the end, an error or the deadline settle it
// otherwise, and the deadline counts once.
#include "vyn/net/wire/first_request.hpp"

#include <gtest/gtest.h>

#include "vyn/net/digestpull/digest_pull_record.hpp"
#include "vyn/net/rest/rest_record.hpp"

namespace vyn::net::wire::first_request_test {
namespace {

using namespace std::chrono_literals;
using rest::RestRecord;
using rest::RestRequest;
using Read = FirstRequestRead<RestRecord>;
using Kind = Read::Result::Kind;
const Read::Clock::time_point t0{};

TEST(FirstRequestRead, SkipsRepliesAndServesTheFirstOfTwoRequestsAlone) {
    const std::string stream =
        "{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Active->Suspended\"}\n"
        "not json\n"
        "{\"kind\":\"request\",\"endpoint\":\"first\",\"event\":\"wake\",\"op_id\":\"o1\"}\n"
        "{\"kind\":\"request\",\"endpoint\":\"second\",\"event\":\"suspend\",\"op_id\":\"o2\"}\n";
    // However the bytes are cut, the first request is the one served.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{70}, stream.size() - 3}) {
        Read read(t0, 10s);
        read.on_data(std::string_view(stream).substr(0, cut), t0 + 1s);
        read.on_data(std::string_view(stream).substr(cut), t0 + 2s);
        ASSERT_TRUE(read.settled()) << cut;
        EXPECT_EQ(read.result()->kind, Kind::Request);
        EXPECT_EQ(*read.result()->request, (RestRequest{"first", "wake", "o1"})) << cut;
        // Nothing after the first request is read, now or later.
        read.on_data("{\"kind\":\"request\",\"endpoint\":\"third\",\"event\":\"wake\",\"op_id\":\"o3\"}\n",
                     t0 + 3s);
        read.on_end(t0 + 4s);
        EXPECT_EQ(read.result()->request->endpoint, "first");
    }
}

TEST(FirstRequestRead, AnUndecodableLoneRequestEndsTheStreamBeforeARequest) {
    using digestpull::DigestPullRecord;
    FirstRequestRead<DigestPullRecord> read(t0, 10s);
    EXPECT_FALSE(
        read.on_data("{\"kind\":\"request\",\"endpoint\":\"e\",\"digest_pull\":true,\"window_turns\":-1,"
                     "\"op_id\":\"o\"}\n",
                     t0 + 1s)
            .has_value());
    ASSERT_TRUE(read.on_end(t0 + 2s).has_value());
    EXPECT_EQ(read.result()->kind, FirstRequestResult<DigestPullRecord>::Kind::Ended);
    EXPECT_FALSE(read.result()->request.has_value());
    EXPECT_EQ(stream_ended_before_request, "stream ended before a request");
}

TEST(FirstRequestRead, TheDeadlineCountsOnceFromTheStart) {
    Read read(t0, 10s);
    EXPECT_FALSE(read.on_data("{\"kind\":\"request\",", t0 + 9s).has_value());
    EXPECT_EQ(read.deadline(), t0 + 10s);
    // Data at the deadline does not count: the read is already silent.
    ASSERT_TRUE(
        read.on_data("\"endpoint\":\"e\",\"event\":\"wake\",\"op_id\":\"o\"}\n", t0 + 10s).has_value());
    EXPECT_EQ(read.result()->kind, Kind::Silent);

    Read failed(t0, 10s);
    ASSERT_TRUE(failed.on_error("connection reset", t0 + 1s).has_value());
    EXPECT_EQ(failed.result()->kind, Kind::Failed);
    EXPECT_EQ(failed.result()->error, "connection reset");

    // Without a read deadline only the stream settles the read.
    Read unbounded(t0, std::nullopt);
    EXPECT_FALSE(unbounded.on_clock(t0 + 24h).has_value());
    EXPECT_FALSE(unbounded.deadline().has_value());
}

TEST(EndpointIdRefusal, NamesTheIdEscapedAndTheRule) {
    EXPECT_FALSE(endpoint_id_refusal("worker-1").has_value());
    EXPECT_EQ(
        endpoint_id_refusal(".."),
        "endpoint id \"..\" refused: endpoint id has a disallowed character '.' at position 0 (allowed: "
        "A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)");
    EXPECT_EQ(endpoint_id_refusal(""), "endpoint id \"\" refused: endpoint id must not be empty");
    const auto control = endpoint_id_refusal("a\nb");
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->find('\n'), std::string::npos);
    EXPECT_TRUE(control->starts_with("endpoint id \"a\\nb\" refused: ")) << *control;
}

}  // namespace
}  // namespace vyn::net::wire::first_request_test
