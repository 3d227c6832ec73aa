#include <gtest/gtest.h>

#include "vyn/broker/session/session_events.hpp"
#include "vyn/wire/output_sequence.hpp"

namespace vyn::broker {
namespace {

TEST(SessionEvents, EachEventHasItsKindAndRecord) {
    struct Case {
        Envelope envelope;
        std::string_view kind;
        std::string_view payload;
    } cases[] = {
        {output_event(1, 4, "hi"), "output", R"({"session_id":1,"seq":4,"data_b64":"aGk="})"},
        {output_repaint_event(1, 9, std::string_view("\0\x1b[H", 4)), "output",
         R"({"session_id":1,"seq":9,"data_b64":"ABtbSA==","sync":true})"},
        {subscribed_event(2, SubscribeOutcome::viewer()), "subscribed",
         R"({"session_id":2,"role":"viewer"})"},
        {subscribed_event(2, SubscribeOutcome::controller(), "taking its controls."), "subscribed",
         R"({"session_id":2,"role":"controller","note":"taking its controls."})"},
        {size_event(2, 24, 80), "size", R"({"session_id":2,"rows":24,"cols":80})"},
        {viewer_evicted_event({3}), "viewer_evicted", R"({"session_id":3})"},
        {displaced_event(3, ""), "displaced", R"({"session_id":3,"by":""})"},
        {applied_event(3, 17, true), "applied", R"({"session_id":3,"op_id":17,"applied_now":true})"},
        {endpoint_injected_event("ep", false, true), "endpoint-injected",
         R"({"endpoint":"ep","delivered":false,"spool_deferred":true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.envelope.kind, c.kind);
        EXPECT_EQ(c.envelope.payload.dump(), c.payload);
        EXPECT_EQ(c.envelope.protocol_version, 1u);
    }
}

// Each step is one chunk (seq, sync) and what the tracker should make of it.
struct Step {
    std::uint64_t seq;
    bool sync;
    std::optional<OutputSequence::Verdict> verdict;  // none: a gap
};

void run_steps(OutputSequence& seq, std::initializer_list<Step> steps) {
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << i++ << " seq " << s.seq);
        auto got = seq.accept(7, s.seq, s.sync);
        if (!s.verdict) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, *s.verdict);
    }
}

using V = OutputSequence::Verdict;

TEST(OutputSequence, StrictClientDropsSeenChunksAndReportsGaps) {
    OutputSequence seq;
    seq.expect(7, 3);
    auto gap = seq.accept(7, 5, false);
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().text(), "output gap: got seq 5 want 3");
    EXPECT_EQ(seq.expected(7), 3u);  // a gap moves nothing
    run_steps(seq, {
                       {2, false, V::Drop},  // already seen
                       {3, false, V::Deliver},
                       {3, false, V::Drop},
                       {4, false, V::Deliver},
                       {9, true, V::Deliver},  // a repaint may jump ahead
                       {10, false, V::Deliver},
                       {8, true, V::Drop},  // an old repaint is old
                       {12, false, std::nullopt},
                   });
    EXPECT_EQ(seq.expected(7), 11u);
}

TEST(OutputSequence, UnsetExpectationTakesTheFirstNumber) {
    OutputSequence seq;
    EXPECT_FALSE(seq.expected(7));
    run_steps(seq, {{40, false, V::Deliver}, {41, false, V::Deliver}, {43, false, std::nullopt}});
    seq.forget(7);
    run_steps(seq, {{43, false, V::Deliver}});
    // Expectations are kept per session.
    EXPECT_EQ(seq.accept(8, 0, false).value(), V::Deliver);
    EXPECT_EQ(seq.expected(7), 44u);
}

TEST(OutputSequence, LenientClientDeliversAnythingCurrentAndNeverReportsAGap) {
    OutputSequence seq(OutputSequence::Mode::Lenient);
    seq.expect(7, 3);
    run_steps(seq, {{1, false, V::Drop},
                    {5, false, V::Deliver},
                    {5, false, V::Drop},
                    {20, false, V::Deliver},
                    {21, true, V::Deliver}});
}

}  // namespace
}  // namespace vyn::broker
