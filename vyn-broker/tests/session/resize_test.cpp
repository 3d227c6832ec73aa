/*
 * Tests the capture of output during a resize, the two waits around it and the environment switch
 * that widens its window. Capture tests open a transition, feed it numbered frames and inspect the
 * resulting chunks directly. Wait tests run on StepClock, whose time moves only through sleep, so
 * the limits of 20, 250 and 1000 ms are checked exactly and at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/broker/session/resize_capture.hpp"
#include "vyn/broker/session/resize_wait.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::broker::resize_test {
namespace {

using namespace std::chrono_literals;

// Starts at 24 rows, 80 columns, epoch 3 and heads for 40 by 120. The capture is returned by
// value, so each test changes its own copy. EXPECT is used because ASSERT works only in functions
// returning void.
ResizeCapture open_capture() {
    std::optional<ResizeCapture> capture;
    EXPECT_TRUE(resize_transition_begin(capture, TermGeometry{24, 80, 3}, 40, 120));
    return *capture;
}

// The sequence number is marked before its bytes are appended, so the chunk that takes the bytes
// can carry that number as its last_seq.
void frame(ResizeCapture& c, std::uint64_t seq, std::string_view bytes) {
    capture_mark_seq(c, seq);
    capture_append(c, bytes);
}

TEST(ResizeCapture, FramesMergePerEpochAndSplitAtTheSettle) {
    auto c = open_capture();
    EXPECT_EQ(c.old_geometry, (TermGeometry{24, 80, 3}));
    // The new geometry takes the next epoch, 3 + 1 = 4.
    EXPECT_EQ(c.new_geometry, (TermGeometry{40, 120, 4}));
    frame(c, 7, "ab");
    frame(c, 8, "cd");
    // This flag alone decides which geometry the next bytes belong to. Frames 7 and 8 merge into
    // "abcd" under epoch 3; frame 9 has to open a second chunk under epoch 4, even though it
    // follows directly.
    c.settled = true;
    frame(c, 9, "ef");
    ASSERT_EQ(c.chunks.size(), 2u);
    EXPECT_EQ(c.chunks[0].bytes, "abcd");
    EXPECT_EQ(c.chunks[0].rows, 24);
    EXPECT_EQ(c.chunks[0].epoch, 3u);
    EXPECT_EQ(c.chunks[0].last_seq, 8u);
    EXPECT_EQ(c.chunks[1].bytes, "ef");
    EXPECT_EQ(c.chunks[1].cols, 120);
    EXPECT_EQ(c.chunks[1].epoch, 4u);
    EXPECT_EQ(c.first_seq, 7u);
    EXPECT_EQ(c.last_seq, 9u);
    EXPECT_EQ(c.captured_bytes, 6u);
}

TEST(ResizeCapture, TheLimitKeepsAnExactFitAndCountsWhatItDrops) {
    auto c = open_capture();
    frame(c, 0, std::string(resize_capture_limit - 10, 'x'));
    // With limit - 10 bytes held, 11 more would make limit + 1. The frame is dropped whole, not
    // cut to the 10 bytes that would fit, and so the next 10 still go in.
    frame(c, 1, std::string(11, 'y'));  // one byte over
    EXPECT_EQ(c.dropped_bytes, 11u);
    frame(c, 2, std::string(10, 'z'));  // exactly to the limit
    EXPECT_EQ(c.captured_bytes, resize_capture_limit);
    EXPECT_EQ(c.dropped_bytes, 11u);
    ASSERT_EQ(c.chunks.size(), 1u);
    // One x followed by ten z shows that no part of the dropped y frame was kept.
    EXPECT_TRUE(c.chunks[0].bytes.ends_with("xzzzzzzzzzz"));
    EXPECT_EQ(c.first_seq, 0u);
    EXPECT_EQ(c.last_seq, 2u);
}

TEST(ResizeTransition, ASecondBeginIsRefusedWhileOneIsOpen) {
    std::optional<ResizeCapture> capture;
    ASSERT_TRUE(resize_transition_begin(capture, TermGeometry{}, 30, 100));
    auto second = resize_transition_begin(capture, TermGeometry{}, 31, 101);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), resize_in_flight_refusal);
    // A refused begin leaves the open capture alone: the target stays at 30 rows, not 31.
    EXPECT_EQ(capture->new_geometry.rows, 30);
    resize_transition_settle(capture);
    EXPECT_TRUE(capture->settled);
}

// Time that moves only when the code under test sleeps.
class StepClock final : public WaitClock {
  public:
    std::chrono::steady_clock::time_point now() const override { return at; }
    void sleep(std::chrono::milliseconds d) const override {
        at += d;
        slept.push_back(d);
        // Runs after time has moved, so a hook reading at sees the moment the sleep ended.
        if (on_sleep) on_sleep();
    }
    mutable std::chrono::steady_clock::time_point at{};
    mutable std::vector<std::chrono::milliseconds> slept;
    std::function<void()> on_sleep;
};

struct Lines {
    std::vector<std::string> lines;
    // The sink captures this, so the Lines object must outlive it and stay in place.
    LineSink sink() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
};

TEST(ResizeSettle, ASilentSessionSettlesAfterTheQuietPeriod) {
    StepClock clock;
    Lines lines;
    const auto start = clock.at;
    EXPECT_EQ(resize_settle_wait(
                  clock, [] { return std::uint64_t{5}; }, lines.sink()),
              SettleEnd::Quiet);
    EXPECT_EQ(clock.at - start, 20ms);
    EXPECT_TRUE(lines.lines.empty());
}

TEST(ResizeSettle, OutputRestartsTheQuietPeriod) {
    StepClock clock;
    Lines lines;
    std::uint64_t seq = 0;
    // Output keeps coming for the first 50 ms, then stops.
    const auto start = clock.at;
    clock.on_sleep = [&] {
        // The last increment comes with the sleep ending at 50 ms. The 20 ms quiet period counts
        // from there, which gives the 70 ms expected below.
        if (clock.at - start <= 50ms) ++seq;
    };
    EXPECT_EQ(resize_settle_wait(
                  clock, [&] { return seq; }, lines.sink()),
              SettleEnd::Quiet);
    EXPECT_EQ(clock.at - start, 70ms);
}

TEST(ResizeSettle, AChattySessionGivesUpAtTheCapWithItsLine) {
    StepClock clock;
    Lines lines;
    std::uint64_t seq = 0;
    // Every sleep brings new output, so the quiet period can never complete and only the cap ends
    // the wait.
    clock.on_sleep = [&] { ++seq; };
    const auto start = clock.at;
    EXPECT_EQ(resize_settle_wait(
                  clock, [&] { return seq; }, lines.sink()),
              SettleEnd::Capped);
    EXPECT_EQ(clock.at - start, 250ms);
    ASSERT_EQ(lines.lines.size(), 1u);
    EXPECT_EQ(lines.lines[0],
              "RESIZE_SETTLE_CAP: the drain never went still within 250ms (a continuously-producing child); "
              "proceeding with the resize — in-flight old-geometry bytes may land in the new epoch "
              "[REQ-RC-RESIZE-GEOMETRY-EPOCH]");
}

TEST(ResizeAdmit, WaitsForTheTransitionInFlightThenGivesUpAfterASecond) {
    StepClock clock;
    int asked = 0;
    auto admitted = resize_admit_wait(clock, [&]() -> std::expected<void, std::string> {
        // Asks one to three are refused and the fourth is admitted, hence three sleeps of 5 ms and
        // none after success.
        if (++asked < 4) return std::unexpected(std::string(resize_in_flight_refusal));
        return {};
    });
    EXPECT_TRUE(admitted);
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(clock.slept, (std::vector<std::chrono::milliseconds>{5ms, 5ms, 5ms}));

    StepClock stuck;
    const auto start = stuck.at;
    auto refused = resize_admit_wait(stuck, [] {
        return std::expected<void, std::string>(std::unexpected(std::string(resize_in_flight_refusal)));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), resize_in_flight_refusal);
    EXPECT_EQ(stuck.at - start, 1000ms);
}

TEST(ResizeWindow, OnlyAPositiveNumberOpensTheValve) {
    const char* name = "VYN_TEST_RESIZE_WINDOW_MS";
    // Has to come before the skip below, which ends the test in such a build. Both values would
    // open the valve elsewhere, so 0 ms shows the switch itself is ignored.
    if (!proto::test_seams_built()) {
        // Where the switch is not honoured no value opens the valve.
        for (const char* value : {"500", "+20"}) {
            setenv(name, value, 1);
            EXPECT_EQ(test_resize_window(), 0ms) << value;
        }
        unsetenv(name);
    }
    VYN_SKIP_WITHOUT_TEST_SEAMS(name);
    // A leading plus is accepted, but a leading space is not, which is stricter than strtol. Zero,
    // negative, empty and non-numeric values all read as 0 ms.
    for (auto [value, ms] : std::vector<std::pair<const char*, int>>{
             {"500", 500}, {"+20", 20}, {"0", 0}, {"", 0}, {"abc", 0}, {" 5", 0}, {"-5", 0}}) {
        setenv(name, value, 1);
        EXPECT_EQ(test_resize_window(), std::chrono::milliseconds(ms)) << value;
    }
    // setenv lasts for the whole process, so the variable is removed by hand, which also sets up
    // the unset case.
    unsetenv(name);
    EXPECT_EQ(test_resize_window(), 0ms);
}

}  // namespace
}  // namespace vyn::broker::resize_test
