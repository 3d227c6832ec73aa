// The gate ledger: the lockout table, the verdicts at the lockout's edge, and
// the guarded flow under the ledger's lock (a locked attempt is never judged,
// parallel wrong codes are judged one at a time, a damaged ledger refuses).
#include "vyn/policy/engineroom/gate_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "vyn/testing/children.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::engineroom {
namespace {

using test_support::read_file;
using test_support::TempDir;

// A fixed clock in milliseconds. It must stay above 3'600'000, since the cases subtract up to an
// hour from it in unsigned arithmetic.
constexpr std::uint64_t now = 10'000'000;

// The lockout is 1'000 ms times two to the power of failures minus one. Twelve failures give 1'000
// * 2'048 = 2'048'000; thirteen would give 4'096'000 and are held at 3'600'000. The two largest
// counts must also land on the cap, where a plain shift by that many bits would be undefined.
TEST(GateLedger, LockoutDoublesFromOneSecondToAnHour) {
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> table = {
        {0, 0},          {1, 1'000},     {2, 2'000},     {3, 4'000},
        {4, 8'000},      {8, 128'000},   {12, 2'048'000}, {13, 3'600'000},
        {40, 3'600'000}, {std::numeric_limits<std::uint32_t>::max(), 3'600'000},
    };
    for (const auto& [failures, lockout] : table) EXPECT_EQ(gate_backoff_ms(failures), lockout) << failures;
}

TEST(GateLedger, VerdictsAtTheEdgeOfTheLockout) {
    struct Case {
        const char* name;
        GateLedger ledger;
        GateAttempt attempt;
        GateVerdict expected;
    };
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // GateLocked carries the milliseconds left: 999 ms into a 1'000 ms lockout leaves 1, and at
    // exactly 1'000 the attempt is judged. A last failure in the future gives the full 2'000 for
    // two failures, not 52'000. The flag in GateFailed turns true at the fourth failure, and a
    // count at the type's maximum stays there instead of wrapping to zero.
    const std::vector<Case> cases = {
        {"zero ledger, right code", {0, now}, GateAttempt::Correct, GateAllowed{}},
        {"zero ledger, wrong code", {0, now}, GateAttempt::Wrong, GateFailed{1, 1'000, false}},
        {"999 ms into a 1 s lockout", {1, now - 999}, GateAttempt::Correct, GateLocked{1}},
        {"lockout just over", {1, now - 1'000}, GateAttempt::Correct, GateAllowed{}},
        {"clock turned back", {2, now + 50'000}, GateAttempt::Correct, GateLocked{2'000}},
        {"third wrong code", {2, now - 2'000}, GateAttempt::Wrong, GateFailed{3, 4'000, false}},
        {"fourth wrong code", {3, now - 4'000}, GateAttempt::Wrong, GateFailed{4, 8'000, true}},
        {"count saturates", {max, now - 3'600'000}, GateAttempt::Wrong, GateFailed{max, 3'600'000, true}},
        {"no code offered", {9, 0}, GateAttempt::NoAttempt, GateUncounted{}},
    };
    for (const auto& c : cases) EXPECT_EQ(gate_evaluate(c.ledger, now, c.attempt), c.expected) << c.name;
}

TEST(GateLedger, ApplyResetsOnAPassAndCountsAFailure) {
    GateLedger ledger{5, 7};
    // Neither a locked nor an uncounted verdict may touch the ledger. If a locked try moved the
    // failure time, knocking during a lockout would keep extending it.
    gate_ledger_apply(ledger, GateLocked{3}, now);
    gate_ledger_apply(ledger, GateUncounted{}, now);
    EXPECT_EQ(ledger, (GateLedger{5, 7}));
    // Just the count and the time are stored. The 32'000 in the verdict is not, since
    // gate_backoff_ms(6) yields it again.
    gate_ledger_apply(ledger, GateFailed{6, 32'000, true}, now);
    EXPECT_EQ(ledger, (GateLedger{6, now}));
    gate_ledger_apply(ledger, GateAllowed{}, now);
    EXPECT_EQ(ledger, GateLedger{});
}

TEST(GateLedger, StoredPrettyAndReadLeniently) {
    TempDir dir;
    const store::Path file = dir.path / "trust" / "gate.json";
    // A file that does not exist reads as a fresh ledger, an absent field as 0, and text that is
    // not JSON as a fresh ledger as well. This load therefore cannot tell damage from a first use;
    // gate_ledger_run does, and refuses.
    EXPECT_EQ(gate_ledger_load(file), GateLedger{});
    ASSERT_TRUE(gate_ledger_save_at(file, GateLedger{}));
    EXPECT_EQ(read_file(file), "{\n  \"failures\": 0,\n  \"last_failure_ms\": 0\n}");
    std::ofstream(file) << R"({"failures": 3})";
    EXPECT_EQ(gate_ledger_load(file), (GateLedger{3, 0}));
    std::ofstream(file) << "not json";
    EXPECT_EQ(gate_ledger_load(file), GateLedger{});
}

TEST(GateLedgerRun, ALockedAttemptIsNeverJudgedAndLeavesTheLedger) {
    TempDir dir;
    const store::Path file = dir.path / "gate.json";
    ASSERT_TRUE(gate_ledger_save_at(file, GateLedger{1, now - 999}));
    const std::string before = read_file(file);
    int judged = 0;
    // The callback offers the right code and counts its calls, so a locked verdict with a count of
    // zero shows that the lockout is decided before the code is looked at.
    auto verdict = gate_ledger_run(file, now, [&] {
        ++judged;
        return GateAttempt::Correct;
    });
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(*verdict, GateVerdict(GateLocked{1}));
    EXPECT_EQ(judged, 0);
    EXPECT_EQ(read_file(file), before);

    // A second later the right code passes and the count goes back to zero.
    verdict = gate_ledger_run(file, now + 1, [] { return GateAttempt::Correct; });
    // At now + 1 exactly 1'000 ms have passed since the stored failure, the whole lockout for one
    // failure, so this attempt is judged.
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, GateVerdict(GateAllowed{}));
    EXPECT_EQ(gate_ledger_load(file), GateLedger{});
}

// All children use the same clock value. The first to get the lock is judged and stores {1, now};
// the other seven then find 0 of 1'000 ms elapsed and are locked out. Without the lock around both
// read and write, several could start from a zero count.
TEST(GateLedgerRun, ParallelWrongCodesAreJudgedOneAtATime) {
    TempDir dir;
    const store::Path file = dir.path / "gate.json";
    // Each child exits 0 when its verdict was Locked, 1 when it was judged and failed.
    auto children = test_support::fork_children(8, [&](int) {
        auto verdict = gate_ledger_run(file, now, [] { return GateAttempt::Wrong; });
        // An error gets a code of its own, so it cannot pass for either verdict. _exit ends the
        // child at once, without running destructors on its copies of the parent's objects.
        if (!verdict) ::_exit(2);
        // An unexpected GateAllowed would also come out as 1; the ledger check at the end tells
        // the two apart, because a pass would not leave a count of 1.
        if (std::holds_alternative<GateFailed>(*verdict)) return false;
        return std::holds_alternative<GateLocked>(*verdict);
    });
    const auto codes = test_support::wait_children(children);
    EXPECT_EQ(std::ranges::count(codes, 0), 7);
    EXPECT_EQ(std::ranges::count(codes, 1), 1);
    EXPECT_EQ(gate_ledger_load(file), (GateLedger{1, now}));
}

TEST(GateLedgerRun, ADamagedLedgerRefusesInsteadOfResetting) {
    TempDir dir;
    const store::Path file = dir.path / "gate.json";
    std::ofstream(file) << R"({"failures": 12, "last_failure_ms": )";
    // The right code is refused as well: with an unreadable count it cannot be known whether a
    // lockout is running.
    for (GateAttempt attempt : {GateAttempt::Wrong, GateAttempt::Correct}) {
        auto verdict = gate_ledger_run(file, now, [&] { return attempt; });
        ASSERT_FALSE(verdict);
        EXPECT_NE(verdict.error().find(file.string()), std::string::npos) << verdict.error();
    }
    EXPECT_EQ(read_file(file), R"({"failures": 12, "last_failure_ms": )");
    // Nothing offered: nothing counted, nothing written, nothing refused.
    auto verdict = gate_ledger_run(file, now, [] { return GateAttempt::NoAttempt; });
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, GateVerdict(GateUncounted{}));
}

// The first argument is decided before the verdict: when it is false, even GateAllowed becomes
// BringUpNoAdapter. A refused code keeps its count and flag but drops the lockout length, and a
// throttled one passes its wait on unchanged.
TEST(GateLedger, BringUpOutcomes) {
    EXPECT_EQ(bring_up_gate_outcome(false, GateAllowed{}), BringUpGate(BringUpNoAdapter{}));
    EXPECT_EQ(bring_up_gate_outcome(true, GateAllowed{}), BringUpGate(BringUpAdmitted{}));
    EXPECT_EQ(bring_up_gate_outcome(true, GateFailed{4, 8'000, true}), BringUpGate(BringUpCodeRefused{4, true}));
    EXPECT_EQ(bring_up_gate_outcome(true, GateLocked{17}), BringUpGate(BringUpThrottled{17}));
    EXPECT_EQ(bring_up_gate_outcome(true, GateUncounted{}), BringUpGate(BringUpNoCode{}));
}

}  // namespace
}  // namespace vyn::policy::engineroom
