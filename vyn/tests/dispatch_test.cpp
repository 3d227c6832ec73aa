// The runner of this build: the hidden product verb, and a row run by
// another dispatcher reached through its command table, a fault that names
// the whole path of the command chosen.
#include <fmt/format.h>

#include <stdexcept>

#include "group_test_support.hpp"

namespace vyn::cli {
namespace {

using namespace vyn::cli::testing;

TEST(BuiltinRunner, ARowRunElsewhereIsAFaultThatNamesItsWholePath) {
    const Invocation api{false, "api", "api"};
    try {
        (void)api_verb::table.run(api_verb::Seed{}, api);
        ADD_FAILURE() << "the row's handler returned";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "`vyn api seed` has no handler in its command table");
    }
}

TEST(BuiltinRunner, HiddenProductVerbPrintsTheProductName) {
    auto cli = parse_cli({"vyn"});
    ASSERT_TRUE(cli);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_builtin_command(*cli), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "vyn-core\n");
}

}  // namespace
}  // namespace vyn::cli
