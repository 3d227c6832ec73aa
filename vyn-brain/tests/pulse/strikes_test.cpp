// Strike counting against the budgets, the latched texts in the endpoint
// record, and seeding the slots when a worker starts.
#include <gtest/gtest.h>

#include "pulse_fixture.hpp"

namespace vyn::brain::pulse::strikes_test {

using fixture::PulseHome;
using test_support::ScopedEnv;

TEST(StrikeBudget, OnlyAPositiveDecimalCounts) {
    struct Case {
        const char* value;
        std::uint32_t budget;
    };
    // Whatever is not a plain positive number falls back to the default of 3, including a leading
    // space. 4294967296 is 2^32, one more than the 32-bit budget can hold, and must not wrap to 0.
    const Case cases[] = {{nullptr, 3}, {"0", 3}, {"-1", 3}, {" 2", 3},
                          {"abc", 3},   {"1", 1}, {"7", 7},  {"4294967296", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("VYN_PSYCHE_TURN_STRIKE_BUDGET", c.value);
        EXPECT_EQ(turn_strike_budget(), c.budget);
    }
    ScopedEnv unset("VYN_PSYCHE_TIMEOUT_STRIKE_BUDGET", nullptr);
    // Time-outs have a budget of their own with a higher default, 10 against 3 for failed turns.
    EXPECT_EQ(timeout_strike_budget(), 10u);
}

TEST(RecordStrike, FailuresLatchAtTheBudgetAndCountAgain) {
    // Unsets the variable for this test, so the default of 3 holds whatever the environment of the
    // test run contains.
    ScopedEnv env("VYN_PSYCHE_TURN_STRIKE_BUDGET", nullptr);
    PulseHome h;
    h.write_record();
    h.open();
    // The third failure reaches 3/3, latches the text and restarts the count, so the fourth is
    // reported as 1/3.
    for (int i = 0; i < 4; ++i)
        record_strike(*h.ctx, StrikeKind::Turn, PulseOutcome::failed("turn: boom"));
    EXPECT_EQ(h.lines_with("PSYCHE_TURN_FAIL:"),
              (std::vector<std::string>{"PSYCHE_TURN_FAIL:alpha (turn strike 1/3): turn: boom",
                                        "PSYCHE_TURN_FAIL:alpha (turn strike 2/3): turn: boom",
                                        "PSYCHE_TURN_FAIL:alpha (turn strike 3/3): turn: boom",
                                        "PSYCHE_TURN_FAIL:alpha (turn strike 1/3): turn: boom"}));
    auto record = store::info_read(h.dir());
    ASSERT_TRUE(record && record->psyche_host_error);
    // The latched text keeps the count it was made with, 3x, although the counter has since moved
    // on to 1.
    EXPECT_EQ(record->psyche_host_error->reason, "psyche turn failed 3x consecutively: turn: boom");
    // Persisted after each of the four strikes.
    EXPECT_EQ(record->psyche_host_error->attempts, 2u);
}

TEST(RecordStrike, ABudgetOfOneLatchesAtTheFirstFailure) {
    ScopedEnv env("VYN_PSYCHE_TURN_STRIKE_BUDGET", "1");
    PulseHome h;
    h.write_record();
    h.open();
    record_strike(*h.ctx, StrikeKind::Ingest, PulseOutcome::failed("ingest: gone"));
    auto record = store::info_read(h.dir());
    ASSERT_TRUE(record && record->psyche_host_error);
    // The slot is keyed by the kind of strike, and with a budget of one the text says 1x.
    EXPECT_EQ(record->psyche_host_error->slots,
              (std::map<std::string, std::string>{
                  {"ingest", "psyche ingest failed 1x consecutively: ingest: gone"}}));
}

TEST(RecordStrike, TimeoutsSurviveFailuresResetOnOkAndJoinInSlotOrder) {
    ScopedEnv turn_budget("VYN_PSYCHE_TURN_STRIKE_BUDGET", "1");
    ScopedEnv timeout_budget("VYN_PSYCHE_TIMEOUT_STRIKE_BUDGET", "2");
    PulseHome h;
    h.write_record();
    h.open();
    auto& ctx = *h.ctx;
    // The ingest failure between t1 and t2 does not reset the time-out count, so t2 is the second
    // of 2 and latches.
    record_strike(ctx, StrikeKind::Turn, PulseOutcome::timed_out("t1"));
    record_strike(ctx, StrikeKind::Ingest, PulseOutcome::failed("i1"));   // latches ingest
    record_strike(ctx, StrikeKind::Turn, PulseOutcome::timed_out("t2"));  // 2/2: latches timeout
    record_strike(ctx, StrikeKind::Turn, PulseOutcome::failed("f1"));     // latches turn
    EXPECT_EQ(h.lines_with("PSYCHE_TIMEOUT:"),
              (std::vector<std::string>{"PSYCHE_TIMEOUT:alpha (turn kill 1/2): t1",
                                        "PSYCHE_TIMEOUT:alpha (turn kill 2/2): t2"}));
    auto record = store::info_read(h.dir());
    ASSERT_TRUE(record && record->psyche_host_error);
    // The parts stand in the fixed order turn, ingest, timeout, although they latched in the order
    // ingest, timeout, turn.
    EXPECT_EQ(record->psyche_host_error->reason,
              "psyche turn failed 1x consecutively: f1 | psyche ingest failed 1x consecutively: i1 | "
              "psyche turn timed out 2x consecutively (bound kills, not a defect): t2");
    // The first time-out latched nothing and is not counted; i1, t2 and f1 each stored the error
    // once, which makes 3.
    EXPECT_EQ(record->psyche_host_error->attempts, 3u);

    // An Ok of the ingest kind clears ingest and the shared timeout, not the turn slot.
    record_strike(ctx, StrikeKind::Ingest, PulseOutcome::ok());
    record = store::info_read(h.dir());
    ASSERT_TRUE(record && record->psyche_host_error);
    EXPECT_EQ(record->psyche_host_error->reason, "psyche turn failed 1x consecutively: f1");
    // Storing the shorter error counts as one more attempt, from 3 to 4, even though the outcome
    // was Ok.
    EXPECT_EQ(record->psyche_host_error->attempts, 4u);

    // Clearing the last slot removes the error from the record.
    clear_strikes(ctx, StrikeKind::Turn);
    record = store::info_read(h.dir());
    ASSERT_TRUE(record);
    // With no slot left the whole error goes, including its attempts, rather than staying behind
    // with an empty reason.
    EXPECT_FALSE(record->psyche_host_error);

    // A time-out after an Ok counts from one again.
    record_strike(ctx, StrikeKind::Turn, PulseOutcome::timed_out("t3"));
    EXPECT_EQ(h.lines_with("PSYCHE_TIMEOUT:").back(), "PSYCHE_TIMEOUT:alpha (turn kill 1/2): t3");
}

TEST(RecordStrike, AMissingRecordIsLeftMissing) {
    PulseHome h;
    h.open();
    // No write_record() was called, so there is no record to update. A strike must not create one,
    // as it would then hold an error without the rest of the endpoint's data.
    record_strike(*h.ctx, StrikeKind::Turn, PulseOutcome::failed("x"));
    EXPECT_FALSE(std::filesystem::exists(store::info_json_in(h.dir())));
}

TEST(SeedStrikes, KnownSlotsAreSeededOthersNamed) {
    PulseHome h;
    h.write_record();
    // Stands for an error stored before this context existed: one slot name that the strikes know
    // and one that they do not.
    ASSERT_TRUE(store::info_set_psyche_host_error(h.dir(), std::string("r"),
                                                  {{"ingest", "old ingest"}, {"other", "foreign"}}));
    h.open();
    seed_strikes(*h.ctx);
    EXPECT_EQ(h.ctx->strikes.ingest_slot, "old ingest");
    // The record had no turn entry, so that slot stays empty; the joined reason "r" is not used to
    // fill it.
    EXPECT_FALSE(h.ctx->strikes.turn_slot);
    EXPECT_EQ(h.lines_with("PSYCHE_SLOT_UNKNOWN:"),
              (std::vector<std::string>{"PSYCHE_SLOT_UNKNOWN:alpha (ignored, not seeded — this binary owns "
                                        "no latch that clears it): other"}));
    // The seeded slot persists with the next strike; "other" is not carried.
    record_strike(*h.ctx, StrikeKind::Turn, PulseOutcome::failed("x"));
    auto record = store::info_read(h.dir());
    ASSERT_TRUE(record && record->psyche_host_error);
    // The write replaces the stored map as a whole, so "other" disappears because it was never
    // taken into memory, and the seeded ingest text stays unchanged.
    EXPECT_EQ(record->psyche_host_error->slots,
              (std::map<std::string, std::string>{{"ingest", "old ingest"}}));
}

}  // namespace vyn::brain::pulse::strikes_test
