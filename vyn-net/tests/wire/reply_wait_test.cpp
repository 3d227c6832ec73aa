// The single-reply wait on a fake clock: the first reply that decodes settles
// it and nothing after is read; the budget restarts on data or counts once.
#include "vyn/net/wire/reply_wait.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vyn/net/wire/wanmsg.hpp"

namespace vyn::net::wire::reply_wait_test {
namespace {

using namespace std::chrono_literals;
using Wait = ReplyWait<WanReply>;
using Kind = Wait::Result::Kind;
// Every call is handed its time, so the tests run without sleeping and only distances from this
// point matter.
const Wait::Clock::time_point t0{};

TEST(ReplyWait, AnUnknownWordSettlesAtOnceAndReadsAsUnconfirmed) {
    Wait wait(t0);
    // The capital D does not stop the line from decoding, because any text is a valid outcome for
    // the record. The wait settles on it, and the word is judged afterwards by `wan_send_reading`.
    ASSERT_TRUE(wait.on_data("{\"outcome\":\"Delivered\"}\n", t0 + 1s).has_value());
    EXPECT_EQ(wait.result()->kind, Kind::Reply);
    EXPECT_EQ(wan_send_reading(*wait.result()).kind, WanSendReading::Kind::Unconfirmed);
}

TEST(ReplyWait, ThirtySecondsWithoutDataIsSilentAndDataAt29RestartsTheBudget) {
    Wait quiet(t0);
    EXPECT_EQ(quiet.deadline(), t0 + 30s);
    // The budget runs out at the deadline itself: one millisecond earlier the wait is still open,
    // at exactly 30s it is silent.
    EXPECT_FALSE(quiet.on_clock(t0 + 29'999ms).has_value());
    ASSERT_TRUE(quiet.on_clock(t0 + 30s).has_value());
    EXPECT_EQ(quiet.result()->kind, Kind::Silent);
    EXPECT_EQ(wan_send_reading(*quiet.result()).kind, WanSendReading::Kind::PeerSilent);

    Wait restarted(t0);
    EXPECT_FALSE(restarted.on_data("{\"outc", t0 + 29s).has_value());
    // The new deadline is counted from the moment of the data, 29s + 30s = 59s, not added to the
    // old one.
    EXPECT_EQ(restarted.deadline(), t0 + 59s);
    EXPECT_FALSE(restarted.on_clock(t0 + 58s).has_value());
    // Bytes that end no line still count as data.
    EXPECT_FALSE(restarted.on_data("ome\":", t0 + 58s).has_value());
    // The bytes at 58s moved the deadline to 88s, so 87s is still in time although the start is
    // almost three budgets back.
    EXPECT_FALSE(restarted.on_clock(t0 + 87s).has_value());
    ASSERT_TRUE(restarted.on_data("\"spooled\"}\n", t0 + 87s).has_value());
    EXPECT_EQ(restarted.result()->reply->outcome, "spooled");
}

TEST(ReplyWait, ABudgetCountedOnceIsNotRestartedByData) {
    Wait wait(t0, 10s, ReplyBudget::CountsOnce);
    // `{}` ends a line but lacks the outcome, so it is data without a reply. Under a restarting
    // budget it would have moved the deadline to 19s.
    EXPECT_FALSE(wait.on_data("{}\n", t0 + 9s).has_value());
    EXPECT_EQ(wait.deadline(), t0 + 10s);
    ASSERT_TRUE(wait.on_clock(t0 + 10s).has_value());
    EXPECT_EQ(wait.result()->kind, Kind::Silent);
}

TEST(ReplyWait, TheFirstResultStandsAndNothingAfterItIsRead) {
    Wait wait(t0);
    // A bad line is dropped and the wait goes on; the first good one settles it,
    // also when more lines came in the same chunk.
    EXPECT_FALSE(wait.on_data("{\"outcome\":5}\n", t0).has_value());
    wait.on_data("{\"outcome\":\"delivered\"}\n{\"outcome\":\"refused\"}\n", t0 + 1s);
    ASSERT_TRUE(wait.settled());
    // A copy, taken before the later calls, so that the comparison below would notice a result
    // that had been replaced.
    const auto first = *wait.result();
    wait.on_data("{\"outcome\":\"no_perch\"}\n", t0 + 2s);
    wait.on_error("reset", t0 + 3s);
    wait.on_end(t0 + 4s);
    // An hour is far past any deadline this wait could have had, yet a settled wait does not turn
    // silent.
    wait.on_clock(t0 + 1h);
    EXPECT_EQ(wait.result()->kind, first.kind);
    EXPECT_EQ(wait.result()->reply->outcome, "delivered");
}

// The deadline is looked at before the event. At 30s or later an end, an error or even a good
// reply reads as silence; at 5s the same end or error settles the wait as what it is.
TEST(ReplyWait, EndAndErrorSettleOnlyWithinTheBudget) {
    const struct {
        const char* name;
        // Each case drives a fresh wait with one moment for all its calls. The unfinished line
        // feeds a complete JSON object without a line feed and then the end, which gives Ended and
        // not Reply.
        std::function<void(Wait&, Wait::Clock::time_point)> feed;
        Wait::Clock::duration at;
        Kind kind;
    } cases[] = {
        {"end", [](Wait& w, auto now) { w.on_end(now); }, 5s, Kind::Ended},
        {"end of an unfinished line",
         [](Wait& w, auto now) { w.on_data("{\"outcome\":\"delivered\"}", now), w.on_end(now); }, 5s,
         Kind::Ended},
        {"error", [](Wait& w, auto now) { w.on_error("connection lost", now); }, 5s, Kind::Failed},
        {"end at the deadline", [](Wait& w, auto now) { w.on_end(now); }, 30s, Kind::Silent},
        {"error past the deadline", [](Wait& w, auto now) { w.on_error("late", now); }, 31s, Kind::Silent},
        {"data past the deadline", [](Wait& w, auto now) { w.on_data("{\"outcome\":\"delivered\"}\n", now); },
         30s, Kind::Silent},
    };
    for (const auto& c : cases) {
        Wait wait(t0);
        c.feed(wait, t0 + c.at);
        ASSERT_TRUE(wait.settled()) << c.name;
        EXPECT_EQ(wait.result()->kind, c.kind) << c.name;
        // The error text is compared only for a failure that arrived in time; the late error has
        // already been read as silence.
        if (c.kind == Kind::Failed) {
            EXPECT_EQ(wait.result()->error, "connection lost");
        }
    }
}

}  // namespace
}  // namespace vyn::net::wire::reply_wait_test
