// The member's pairing rate limit: the back-off table, the waits it imposes
// after failures, stale ceremonies, a clock that goes back, saturation, and
// names compared exactly.
#include "vyn/net/pairing/rate_limit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vyn::net {
namespace {

constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

using Answer = std::expected<void, RateLimitRefusal>;
// A default-constructed expected holds its void value, so this is the answer of a call that was
// let in. The helpers below build the two refusals it is compared with.
const Answer admitted{};
Answer busy() {
    return std::unexpected(RateLimitRefusal::busy());
}
// The number is the whole seconds still to wait, counted from the time passed to the call, not the
// length of the back-off.
Answer wait(std::uint64_t secs) {
    return std::unexpected(RateLimitRefusal::rate_limited(secs));
}

TEST(PairingRateLimit, BackoffDoublesToAnHour) {
    struct Case {
        std::uint32_t failures;
        std::uint64_t secs;
    };
    // The wait is 2^(n-1) seconds up to 2048 at 12 failures; at 13 the power would be 4096, so the
    // cap of 3600 takes over. The rows at 63, 64 and 65 surround the point where a 64-bit shift by
    // n-1 reaches the width of the type and stops being defined.
    for (const Case& c : std::vector<Case>{
             {0, 0},     {1, 1},     {2, 2},     {3, 4},     {4, 8},       {5, 16},        {6, 32},
             {7, 64},    {8, 128},   {9, 256},   {10, 512},  {11, 1024},   {12, 2048},     {13, 3600},
             {14, 3600}, {63, 3600}, {64, 3600}, {65, 3600}, {1000, 3600}, {u32_max, 3600}}) {
        EXPECT_EQ(rate_limit_backoff(c.failures), c.secs) << c.failures;
    }
}

TEST(PairingRateLimit, FailuresImposeWaitsAndSuccessClearsThem) {
    PairingRateLimit limit;
    struct Step {
        enum Op { Admit, Fail, Succeed } op;
        std::uint64_t now;
        // For Fail and Succeed the loop never reads this, so those steps leave it at the default.
        Answer answer = {};  // Admit only
    };
    // Each failure here is reported in the second of its admission, so the next open second is
    // that time plus the back-off. The third failure, at 103, costs 4 s and opens at 107, hence
    // wait(3) at 104.
    const std::vector<Step> steps = {
        {Step::Admit, 100, admitted},
        {Step::Fail, 100},
        {Step::Admit, 100, wait(1)},
        {Step::Admit, 101, admitted},
        {Step::Fail, 101},
        {Step::Admit, 102, wait(1)},  // 2 s after the second admission, in whole seconds still to wait
        {Step::Admit, 103, admitted},
        {Step::Fail, 103},
        {Step::Admit, 104, wait(3)},
        {Step::Admit, 200, admitted},  // a ceremony longer than its back-off leaves no wait
        {Step::Succeed, 200},
        {Step::Admit, 200, admitted},  // success after three failures: the count starts over
        {Step::Fail, 200},
        {Step::Admit, 200, wait(1)},
        {Step::Admit, 201, admitted},
        {Step::Admit, 201, busy()},  // one admitted ceremony at a time; refusals count for nothing
        {Step::Admit, 202, busy()},
        {Step::Succeed, 202},
        {Step::Admit, 202, admitted},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << " at " << s.now);
        switch (s.op) {
            case Step::Admit:
                EXPECT_EQ(rate_limit_admit(limit, "lab", s.now), s.answer);
                break;
            case Step::Fail:
                rate_limit_failure(limit, "lab", s.now);
                break;
            case Step::Succeed:
                rate_limit_success(limit, "lab");
                break;
        }
    }
    // The slot is held since the last admission at 202, with no wait pending and a count of zero;
    // the busy refusals at 201 and 202 left no mark.
    EXPECT_EQ(limit.entries.at("lab"), (RateLimitEntry{202, 0, 0}));
}

TEST(PairingRateLimit, AnUnreportedCeremonyGoesStaleAfterAMinute) {
    // The stale ceremony counts as one more failure, and the answer is that
    // failure's back-off in full.
    struct Case {
        std::uint32_t failures_before;
        std::uint64_t wait_secs;
    };
    for (const Case& c : std::vector<Case>{{0, 1}, {2, 4}, {11, 2048}, {12, 3600}, {u32_max, 3600}}) {
        SCOPED_TRACE(c.failures_before);
        PairingRateLimit limit;
        // Seeding the entry directly reaches counts such as u32_max that no loop could. The fields
        // are the start of the active ceremony, the first second open again, and the failure
        // count.
        limit.entries["lab"] = RateLimitEntry{std::nullopt, 0, c.failures_before};
        ASSERT_EQ(rate_limit_admit(limit, "lab", 1000), admitted);
        // The limit is inclusive: 59 s after admission the ceremony still holds the slot, at 60 s
        // it has lost it.
        EXPECT_EQ(rate_limit_admit(limit, "lab", 1059), busy());
        // The call that finds the stale ceremony ends it and is refused itself. With two failures
        // before, this is the third, so it waits 4 s and is admitted at 1064.
        EXPECT_EQ(rate_limit_admit(limit, "lab", 1060), wait(c.wait_secs));
        const RateLimitEntry& entry = limit.entries.at("lab");
        EXPECT_EQ(entry.active_since, std::nullopt);
        EXPECT_EQ(entry.failures, c.failures_before == u32_max ? u32_max : c.failures_before + 1);
        EXPECT_EQ(rate_limit_admit(limit, "lab", 1060 + c.wait_secs), admitted);
    }
}

TEST(PairingRateLimit, AClockGoneBackAnswersBusy) {
    PairingRateLimit limit;
    ASSERT_EQ(rate_limit_admit(limit, "lab", 5000), admitted);
    // The times are unsigned, so a plain 10 - 5000 would wrap to a huge age and make the ceremony
    // look stale. The entry must also stay untouched, as checked last.
    EXPECT_EQ(rate_limit_admit(limit, "lab", 10), busy());
    EXPECT_EQ(rate_limit_admit(limit, "lab", 0), busy());
    EXPECT_EQ(limit.entries.at("lab"), (RateLimitEntry{5000, 0, 0}));
}

TEST(PairingRateLimit, ThirteenFailuresOnWaitAnHourAndTheCountSaturates) {
    PairingRateLimit limit;
    std::uint64_t now = 0;
    for (std::uint32_t n = 1; n <= 20; ++n) {
        ASSERT_EQ(rate_limit_admit(limit, "lab", now), admitted) << n;
        rate_limit_failure(limit, "lab", now);
        const std::uint64_t expected = n >= 13 ? 3600 : std::uint64_t{1} << (n - 1);
        EXPECT_EQ(rate_limit_admit(limit, "lab", now), wait(expected)) << n;
        // Moving on by exactly the imposed wait makes the next admission land on the first open
        // second, which also proves that the wait is no longer than stated.
        now += expected;
    }

    // Adding 3600 to u64_max - 10 would wrap to a small time and open the slot at once. The sum
    // must stick at u64_max and the count at u32_max.
    limit.entries["lab"] = RateLimitEntry{u64_max - 10, 0, u32_max};
    rate_limit_failure(limit, "lab", u64_max - 10);
    EXPECT_EQ(limit.entries.at("lab"), (RateLimitEntry{std::nullopt, u64_max, u32_max}));
    EXPECT_EQ(rate_limit_admit(limit, "lab", u64_max - 1), wait(1));
}

TEST(PairingRateLimit, NamesAreComparedExactly) {
    PairingRateLimit limit;
    // All five are admitted in the same second, so each name has its own slot. The last one ends
    // in a combining accent, which must be kept as raw bytes.
    for (std::string_view name : {"lab", "Lab", "LAB", "lab ", "la\xcc\x81"})
        EXPECT_EQ(rate_limit_admit(limit, name, 10), admitted) << name;
    EXPECT_EQ(rate_limit_admit(limit, "lab", 10), busy());
    EXPECT_EQ(limit.entries.size(), 5u);

    // Reports for a name that never reached admission make no entry.
    rate_limit_failure(limit, "never", 10);
    rate_limit_success(limit, "never");
    // Looked up with count because operator[] would create the very entry whose absence is tested.
    EXPECT_EQ(limit.entries.count("never"), 0u);
}

}  // namespace
}  // namespace vyn::net
