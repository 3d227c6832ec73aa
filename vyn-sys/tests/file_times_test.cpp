// A file's times: a fresh file's stamps lie around now, its creation time (when
// the file system keeps one) stays put while writes move its modification time.
#include "vyn/sys/file_times.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "vyn/testing/fixtures.hpp"

namespace vyn::sys::file_times_test {

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(FileTimes, BirthStaysWhileWritesMoveTheModification) {
    test_support::TempDir dir;
    const auto file = dir.path / "marker";
    const auto before = wall_ms();
    std::ofstream(file) << "a";
    auto first = file_times(file);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_GE(first->modified_ms, before - 1'000);
    EXPECT_LE(first->modified_ms, wall_ms() + 1'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ofstream(file, std::ios::app) << "b";
    auto second = file_times(file);
    ASSERT_TRUE(second);
    EXPECT_GT(second->modified_ms, first->modified_ms);
    EXPECT_EQ(second->birth_ms, first->birth_ms);

    auto missing = file_times(dir.path / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace vyn::sys::file_times_test
