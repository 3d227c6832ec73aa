// The runner of this build: the hidden product verb, and the NOT_BUILT line
// (exit 1) of each command whose handler is not part of this build yet, named
// by the whole path of the command chosen.
#include <fmt/format.h>

#include "group_test_support.hpp"

namespace vyn::cli {
namespace {

using namespace vyn::cli::testing;

TEST(BuiltinRunner, CommandsNotBuiltNameTheirWholePathAndFail) {
    const std::vector<std::pair<Words, std::string>> cases{
    };
    for (const auto& [words, name] : cases) {
        auto cli = parse_cli(words);
        ASSERT_TRUE(cli) << ::testing::PrintToString(words) << ": " << cli.error().message;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const int code = run_builtin_command(*cli);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1) << ::testing::PrintToString(words);
        EXPECT_EQ(out, "") << ::testing::PrintToString(words);
        EXPECT_EQ(err,
                  fmt::format("NOT_BUILT: `vyn {}` is not part of this build yet; nothing was done\n", name))
            << ::testing::PrintToString(words);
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
