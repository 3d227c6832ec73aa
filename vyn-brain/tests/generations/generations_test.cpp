/*
 * Pins down the values a brain process is started and watched with: the reason texts, the argument
 * list, the wait before a restart and the ready record. The tests are independent; one starts a
 * thread and one writes files in a temporary directory. The ready record is checked in a round
 * trip, built as text, written to disk and read back field by field. Malformed input must give a
 * fallback, Cold for a reason and nullopt for a record field, rather than an error.
 */
#include "vyn/brain/generations/generations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "vyn/testing/fixtures.hpp"

namespace vyn::brain::generations_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

void put(const std::filesystem::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(StartReason, TextsAndLenientParse) {
    EXPECT_EQ(start_reason_name(StartReason::Cold), "cold");
    EXPECT_EQ(start_reason_name(StartReason::Crash), "crash");
    EXPECT_EQ(start_reason_name(StartReason::Update), "update");
    EXPECT_EQ(start_reason_parse("update"), StartReason::Update);
    EXPECT_EQ(start_reason_parse("crash"), StartReason::Crash);
    // The match is exact, so a change of case, a space at either end or a longer word such as
    // "updates" falls back to Cold.
    for (std::string_view other : {"cold", "", "Crash", "CRASH", "Update", " update", "update ", "updates", "2"})
        EXPECT_EQ(start_reason_parse(other), StartReason::Cold) << other;
}

TEST(BrainArgs, CarryGenerationAndReason) {
    // This is the largest 64-bit unsigned value, so a conversion through a signed or floating type
    // would change the digits expected here.
    EXPECT_EQ(brain_args(18446744073709551615ull, StartReason::Update),
              (std::vector<std::string>{"daemon", "brain", "--generation", "18446744073709551615",
                                        "--start-reason", "update"}));
}

TEST(NextBackoff, DoublesToTheCapAndResetsAfterAStableRun) {
    BackoffPolicy policy;
    std::vector<long> sleeps;
    milliseconds b = policy.initial;
    for (int i = 0; i < 6; ++i) {
        // Each result feeds the next call. From the initial 2 s the waits go 4, 8, 16, 32, and
        // then 64 is cut to the 60 s cap and stays there.
        b = next_backoff(b, 100ms, policy);
        sleeps.push_back(static_cast<long>(b.count() / 1000));
    }
    EXPECT_EQ(sleeps, (std::vector<long>{4, 8, 16, 32, 60, 60}));
    // The stable limit is inclusive: a run of 30 s resets the wait to 2 s, while one of 29,999 ms
    // still counts as short and keeps it at the cap.
    EXPECT_EQ(next_backoff(60s, 30s, policy), 2s);
    EXPECT_EQ(next_backoff(60s, 29999ms, policy), 60s);
    // Doubling saturates rather than wrapping.
    EXPECT_EQ(next_backoff(milliseconds::max(), 0ms, BackoffPolicy{1ms, milliseconds::max(), 1h}),
              milliseconds::max());
}

TEST(SleepUnlessStopped, EndsAtTheStopNotAtItsEnd) {
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        stop.store(true);
    });
    const auto t0 = std::chrono::steady_clock::now();
    sleep_unless_stopped(10s, stop);
    const auto took = std::chrono::steady_clock::now() - t0;
    setter.join();
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s) << "the 10 s sleep ran on past its stop";
}

TEST(BrainReady, RecordRoundTripsAndBadFilesReadAsNone) {
    test_support::TempDir dir;
    const auto ready = dir.path / "brain.ready";
    EXPECT_EQ(brain_ready_read_generation(ready), std::nullopt);  // no file

    const auto record = brain_ready_record(42, 7, std::string(64, 'a'));
    EXPECT_EQ(record, R"({"pid":42,"generation":7,"exe_hash":")" + std::string(64, 'a') + "\"}");
    put(ready, record);
    EXPECT_EQ(brain_ready_read_generation(ready), 7u);
    EXPECT_EQ(brain_ready_read_exe_hash(ready), std::string(64, 'a'));

    struct Case {
        std::string text;
        std::optional<std::uint64_t> generation;
        std::optional<std::string> hash;
    };
    // A wrong type, a negative or fractional number, a repeated key, cut-off JSON or an array at
    // the top voids the field. The padded case is well-formed but longer than
    // brain_ready_max_bytes, so its generation is not taken either.
    const std::vector<Case> cases = {
        {brain_ready_record(1, 3, std::nullopt), 3, std::nullopt},
        {R"({"pid":1,"generation":"3","exe_hash":5})", std::nullopt, std::nullopt},
        {R"({"pid":1,"generation":-3})", std::nullopt, std::nullopt},
        {R"({"pid":1,"generation":3.5})", std::nullopt, std::nullopt},
        {R"([{"generation":3}])", std::nullopt, std::nullopt},
        {R"({"generation":3,"generation":4})", std::nullopt, std::nullopt},
        {R"({"generation":3)", std::nullopt, std::nullopt},
        {"\xff\xfe", std::nullopt, std::nullopt},
        {R"({"generation":3,"pad":")" + std::string(brain_ready_max_bytes, 'x') + "\"}", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        put(ready, c.text);
        EXPECT_EQ(brain_ready_read_generation(ready), c.generation) << c.text.substr(0, 60);
        EXPECT_EQ(brain_ready_read_exe_hash(ready), c.hash) << c.text.substr(0, 60);
    }
}

}  // namespace vyn::brain::generations_test
