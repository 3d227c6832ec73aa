/*
 * Checks that marking a path lets its time be read back as the present moment, from a file of mode
 * 0600, and that an unmarked path gives no time.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store_test_support.hpp"
#include "vyn/store/code_shown.hpp"

namespace vyn::store {
namespace {

TEST(CodeShown, AShowingIsMarkedNowOwnerOnlyAndNeverShownIsNone) {
    testing::TempDir tmp;
    const auto path = code_shown_path_in(tmp.path());
    EXPECT_EQ(code_shown_at(path), std::nullopt);
    std::filesystem::create_directories(path.parent_path());
    // The second of slack on either side tolerates a stored time coarser than the clock.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(code_shown_mark(path));
    EXPECT_EQ(testing::mode_of(path), 0600u);
    const auto at = code_shown_at(path);
    ASSERT_TRUE(at);
    EXPECT_GE(*at, before);
    EXPECT_LE(*at, std::chrono::system_clock::now() + std::chrono::seconds(1));
}

}  // namespace
}  // namespace vyn::store
