#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "vyn/store/operator_stop.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

TEST(OperatorStop, SetTestAndClear) {
    TempDir tmp;
    Path home = tmp / "not" / "yet";
    EXPECT_FALSE(operator_stop_standing_in(home));
    EXPECT_TRUE(operator_stop_clear_in(home)) << "clearing without a marker succeeds";

    ASSERT_TRUE(operator_stop_set_in(home));
    EXPECT_EQ(testing::mode_of(home), 0700u);
    EXPECT_TRUE(operator_stop_standing_in(home));
    std::string content = slurp(operator_stop_path_in(home));
    const std::string prefix = "stopped_by_operator_at_epoch_secs=";
    ASSERT_EQ(content.size(), prefix.size() + 11) << content;
    EXPECT_TRUE(content.starts_with(prefix));
    EXPECT_EQ(content.find_first_not_of("0123456789", prefix.size()), content.size() - 1);
    EXPECT_EQ(content.back(), '\n');

    ASSERT_TRUE(operator_stop_set_in(home));
    EXPECT_TRUE(operator_stop_standing_in(home));
    ASSERT_TRUE(operator_stop_clear_in(home));
    EXPECT_FALSE(operator_stop_standing_in(home));
}

TEST(OperatorStop, AnyEntryOfThatNameStands) {
    TempDir tmp;
    Path marker = operator_stop_path_in(tmp.path());
    { std::ofstream touch(marker); }
    EXPECT_TRUE(operator_stop_standing_in(tmp.path())) << "an empty marker stands";
    ASSERT_TRUE(operator_stop_clear_in(tmp.path()));

    std::filesystem::create_directories(marker / "inside");
    EXPECT_TRUE(operator_stop_standing_in(tmp.path()));
    auto cleared = operator_stop_clear_in(tmp.path());
    EXPECT_FALSE(cleared) << "a directory is not removed";
    EXPECT_TRUE(operator_stop_standing_in(tmp.path()));
}

TEST(OperatorStop, ResolvesTheHomeFromTheEnvironment) {
    TempDir tmp;
    testing::EnvGuard env;
    env.set("VYN_HOME", tmp.path().string());
    ASSERT_TRUE(operator_stop_set());
    EXPECT_TRUE(std::filesystem::exists(tmp / "daemon-stop.inhibit"));
    EXPECT_TRUE(operator_stop_standing());
    ASSERT_TRUE(operator_stop_clear());
    EXPECT_FALSE(operator_stop_standing());
}

}  // namespace
}  // namespace vyn::store
