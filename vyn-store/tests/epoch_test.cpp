/*
 * Exercises a persistent counter whose values must never be handed out twice, even when several
 * counters or processes share its file. A counter holds a path and the last value it knows, but
 * the file has the final say: drawing, reserving and fast-forwarding take account of what others
 * have written since. The new value goes to disk before the caller gets it, so a failed write
 * yields no value. Opening never fails on bad contents; it reads 0 and leaves the file alone.
 * Standard error is captured around the calls because the exact warning lines are part of the
 * contract.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "store_test_support.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/testing/child_output.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(Epoch, OpenNextAndTheFileForm) {
    TempDir tmp;
    testing::EnvGuard env;
    // epoch_open finds its file through this variable, so it must be set before the call.
    env.set("VYN_HOME", (tmp / "home").string());
    CaptureStderr();
    auto counter = epoch_open();
    ASSERT_TRUE(counter);
    EXPECT_EQ(epoch_current(*counter), 0u);
    // Draws return the value after the current one, so the first from a missing file is 1. The
    // draw also creates the identity directory, closed to other users.
    EXPECT_EQ(*epoch_next(*counter), 1u);
    EXPECT_EQ(GetCapturedStderr(), "") << "a missing file is silent";
    EXPECT_EQ(slurp(tmp / "home/identity/epoch"), "1");
    EXPECT_EQ(testing::mode_of(tmp / "home/identity"), 0700u);

    // A final newline is accepted when reading and is gone after the next write.
    std::ofstream(tmp / "home/identity/epoch") << "41\n";
    auto reopened = epoch_open_at(tmp / "home/identity/epoch");
    EXPECT_EQ(reopened.current, 41u);
    EXPECT_EQ(*epoch_next(reopened), 42u);
    EXPECT_EQ(slurp(tmp / "home/identity/epoch"), "42");
}

TEST(Epoch, UnparsableFilesDegradeToZeroWithOneLine) {
    TempDir tmp;
    Path path = tmp / "epoch";
    const std::string tail =
        " — counter reads 0 until the fleet-lease fast-forward repairs it (KNOWN-HAZARDS 7.60) "
        "[REQ-ROSTER-SELF-LEASE-HEAL]\n";
    // 18446744073709551616 is 2^64, one more than a u64 can hold, so it must be rejected and not
    // wrap to 0 unnoticed. The run of zero bytes has its own text because it points to a lost
    // flush, not to a wrong edit.
    struct Case {
        std::string content;
        std::string detail;
    } cases[] = {
        {std::string(16, '\0'),
         "NUL husk (16 zero bytes) — a hard reset landed inside this file's rename-to-flush window"},
        {"", "unparsable contents"},
        {"   \n", "unparsable contents"},
        {"word", "unparsable contents"},
        {"-3", "unparsable contents"},
        {"18446744073709551616", "unparsable contents"},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary) << c.content;
        CaptureStderr();
        auto counter = epoch_open_at(path);
        EXPECT_EQ(GetCapturedStderr(), "EPOCH_DEGRADE:" + path.string() + ": " + c.detail + tail);
        EXPECT_EQ(counter.current, 0u);
        EXPECT_EQ(slurp(path), c.content) << "opening repairs nothing";
    }
    std::ofstream(path, std::ios::binary) << "\xff\xfe";
    CaptureStderr();
    EXPECT_EQ(epoch_open_at(path).current, 0u);
    EXPECT_EQ(GetCapturedStderr(), "") << "a file that is not UTF-8 is unreadable, silently";
}

TEST(Epoch, FastForwardNeverMovesBack) {
    TempDir tmp;
    EpochCounter counter{tmp / "epoch", 0};
    ASSERT_TRUE(epoch_persist(counter, 10));
    counter = epoch_open_at(tmp / "epoch");

    CaptureStderr();
    // Lease 9 is below the file's 10, so nothing changes. A lease equal to the counter does cause
    // a jump, to 11, because the next value has to be above the lease already seen.
    EXPECT_FALSE(*epoch_fast_forward(counter, 9));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(slurp(tmp / "epoch"), "10");

    CaptureStderr();
    EXPECT_TRUE(*epoch_fast_forward(counter, 10));
    EXPECT_EQ(
        GetCapturedStderr(),
        "EPOCH_FAST_FORWARD:10->11: our fleet-replicated roster row holds lease 10 — jumping past it so our "
        "own advertisements are admitted again (KNOWN-HAZARDS 7.60) [REQ-ROSTER-SELF-LEASE-HEAL]\n");
    EXPECT_EQ(counter.current, 11u);
    EXPECT_EQ(slurp(tmp / "epoch"), "11");

    // A stale counter whose file moved on elsewhere does not jump below the file.
    EpochCounter stale{tmp / "epoch", 3};
    ASSERT_TRUE(epoch_persist(stale, 50));
    CaptureStderr();
    // 20 is above the 3 this counter was built with but below the 50 on disk. Trusting memory
    // would move the file back to 21 and repeat values.
    EXPECT_FALSE(*epoch_fast_forward(stale, 20));
    GetCapturedStderr();
    EXPECT_EQ(slurp(tmp / "epoch"), "50");
    EXPECT_EQ(stale.current, 50u);

    CaptureStderr();
    // There is nothing above the largest u64, so the jump stops there instead of wrapping to 0.
    // The next draw then fails and leaves the counter unchanged.
    EXPECT_TRUE(*epoch_fast_forward(counter, UINT64_MAX));
    GetCapturedStderr();
    EXPECT_EQ(counter.current, UINT64_MAX);
    auto past_end = epoch_next(counter);
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().text(), "epoch counter overflowed u64 — unreachable in any real lifetime");
    EXPECT_EQ(counter.current, UINT64_MAX);
}

TEST(Epoch, AFailedWriteHandsOutNothing) {
    TempDir tmp;
    std::ofstream(tmp / "blocker") << "x";
    // The parent of this path is a regular file, so the write fails for every user, root included.
    EpochCounter counter{tmp / "blocker" / "epoch", 5};
    EXPECT_FALSE(epoch_next(counter));
    EXPECT_EQ(epoch_current(counter), 5u);
}

// A block is on disk before its first value is handed out, and a block
// reserved after another taker's draw starts past that draw, whatever the
// reserving counter remembers.
TEST(Epoch, AReservedBlockStandsInTheFileAndStartsPastEveryOtherDraw) {
    TempDir tmp;
    Path path = tmp / "identity" / "cli-ops.json";
    auto dealer = epoch_open_at(path), drawer = epoch_open_at(path);
    // Reserving returns the first value of the block: this one is 1 to 8. The drawer still
    // remembers 0 but gets 9, and the next block is 10 to 17.
    EXPECT_EQ(*epoch_reserve(dealer, 8), 1u);
    EXPECT_EQ(slurp(path), "8") << "the block's end is written before any of it is dealt";
    EXPECT_EQ(*epoch_next(drawer), 9u);
    EXPECT_EQ(*epoch_reserve(dealer, 8), 10u) << "the draw of 9 is not in the next block";
    EXPECT_EQ(slurp(path), "17");
    EXPECT_EQ(dealer.current, 17u);
    EXPECT_EQ(*epoch_next(drawer), 18u);

    // The file holds 18 here, so the higher remembered value sets the start. Three more would pass
    // the limit; two end exactly on it, which also shows that the refusal used nothing up.
    EpochCounter full{path, UINT64_MAX - 2};
    EXPECT_FALSE(epoch_reserve(full, 3)) << "a block past 2^64 - 1 is refused";
    EXPECT_EQ(*epoch_reserve(full, 2), UINT64_MAX - 1);
}

TEST(Epoch, TwoCountersAndSeveralProcessesNeverRepeatAValue) {
    TempDir tmp;
    Path path = tmp / "identity" / "epoch";
    // Two counters opened at the same moment in one process.
    auto a = epoch_open_at(path), b = epoch_open_at(path);
    EXPECT_EQ(*epoch_next(a), 1u);
    EXPECT_EQ(*epoch_next(b), 2u);
    EXPECT_EQ(*epoch_next(a), 3u);

    constexpr int procs = 4, each = 20;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    auto children = testing::fork_children(procs, [&](int) {
        auto mine = epoch_open_at(path);
        std::string all;
        std::uint64_t last = 0;
        for (int i = 0; i < each; ++i) {
            auto v = epoch_next(mine);
            // Starting from 0, a repeated or falling value makes the child report failure.
            if (!v || *v <= last) return false;
            last = *v;
            // Values are gathered and sent in one short write, which a pipe keeps whole, so lines
            // from different children cannot mix.
            all += std::to_string(*v) + "\n";
        }
        (void)!::write(out[1], all.data(), all.size());
        return true;
    });
    ::close(out[1]);
    // The parent has closed its own write end by now; otherwise the pipe would never reach end of
    // file after the children exit.
    auto got = test_support::capture_output({.outputs = {out[0]}, .children = children});
    for (int code : got.exit_codes)
        EXPECT_EQ(code, 0) << "values rose strictly in each process";
    const std::string& text = got.outputs[0];
    std::set<std::uint64_t> values;
    std::size_t count = 0;
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1, ++count) {
        values.insert(std::stoull(text.substr(pos, nl - pos)));
    }
    // 4 processes with 20 draws give 80 lines. The set drops repeats, so equal sizes prove the
    // values distinct. After the three draws above, the highest is 83.
    EXPECT_EQ(count, std::size_t{procs * each});
    EXPECT_EQ(values.size(), count) << "no value handed out twice";
    EXPECT_EQ(slurp(path), std::to_string(*values.rbegin())) << "the file holds the highest value";
}

}  // namespace
}  // namespace vyn::store
