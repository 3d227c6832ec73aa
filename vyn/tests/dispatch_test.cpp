// The runner of this build: the hidden product verb, and the NOT_BUILT line
// (exit 1) of each command whose handler is not part of this build yet, named
// by its top-level command whatever the depth of the command chosen.
#include <fmt/format.h>

#include "group_test_support.hpp"

namespace vyn::cli {
namespace {

using namespace vyn::cli::testing;

TEST(BuiltinRunner, CommandsNotBuiltNameTheirTopLevelCommandAndFail) {
    const std::vector<std::pair<Words, std::string>> cases{
        {{"whoami"}, "whoami"},
        {{"how-to", "x"}, "how-to"},
        {{"rc", "ep"}, "rc"},
        {{"go", "ep"}, "go"},
        {{"fetch", "node1/f/a"}, "fetch"},
        {{"install"}, "install"},
        {{"spool-audit", "ep"}, "spool-audit"},
        {{"subnet"}, "subnet"},
        {{"subnet", "status"}, "subnet"},
        {{"subnet", "revoke", "a", "b"}, "subnet"},
        {{"endpoint"}, "endpoint"},
        {{"endpoint", "access"}, "endpoint"},
        {{"endpoint", "access", "allow", "b", "3f9a"}, "endpoint"},
        {{"endpoint", "monic"}, "endpoint"},
        {{"endpoint", "monic", "clone", "--all", "--from", "s"}, "endpoint"},
        {{"endpoint", "shutdown"}, "endpoint"},
        {{"endpoint", "digest", "e1", "--follow"}, "endpoint"},
        {{"endpoint", "description"}, "endpoint"},
        {{"endpoint", "description", "set", "blurb"}, "endpoint"},
        {{"endpoint", "trust-warning", "reset"}, "endpoint"},
        {{"api", "listen", "a1"}, "api"},
        {{"api", "--adapter", "a", "capability"}, "api"},
        {{"api", "seal", "verify", "t"}, "api"},
        {{"adapter", "list"}, "adapter"},
        {{"adapter", "service", "status", "pilot"}, "adapter"},
        {{"node"}, "node"},
        {{"daemon", "status"}, "node"},
        {{"node", "access"}, "node"},
        {{"node", "access", "deny"}, "node"},
        {{"update"}, "update"},
        {{"update", "--core-only"}, "update"},
        {{"update", "fetch"}, "update"},
        {{"docs"}, "docs"},
        {{"docs", "url"}, "docs"},
        {{"knock"}, "knock"},
        {{"knock", "bob", "--send-only"}, "knock"},
        {{"knock", "redeem", "c"}, "knock"},
        {{"seal", "mint"}, "seal"},
        {{"grant", "list"}, "grant"},
        {{"shell", "list"}, "shell"},
        {{"--json", "notif", "list"}, "notif"},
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
