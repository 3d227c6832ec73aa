// The program entry: the closed-pipe rule, the command thread's exit codes and
// the fallback when the thread cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <stdexcept>

#include "vyn/cli/core/entry.hpp"

namespace vyn::cli {
namespace {

TEST(ClosedPipePanic, MatchesPrintFailuresOnClosedPipesOnly) {
    struct Case {
        const char* message;
        bool silent;
    };
    const Case cases[] = {
        {"failed printing to stdout: Broken pipe (os error 32)", true},
        {"FAILED PRINTING TO STDOUT: Broken Pipe", true},
        {"failed printing to stderr: The pipe is being closed. (os error 232)", true},
        {"failed printing to stdout: something (os error 232)", true},
        {"failed printing to stdout: The disk is full. (os error 112)", false},
        {"broken pipe", false},
        {"", false},
        {"failed printing to stdout: os error 3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_closed_pipe_panic(c.message), c.silent) << c.message;
}

std::expected<sys::StackThread, std::error_code> failing_start(std::string, std::size_t,
                                                               std::function<void()>) {
    return std::unexpected(std::error_code(EAGAIN, std::system_category()));
}

TEST(RunOnCliThread, FallbackRunsOnCallingThreadAfterOneLine) {
    ::testing::internal::CaptureStderr();
    int code = run_on_cli_thread([] { return 7; }, failing_start);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(err, "CLI_STACK_FALLBACK: " + std::error_code(EAGAIN, std::system_category()).message() +
                       " — running on the main thread's smaller stack\n");
}

TEST(RunOnCliThread, FallbackPanicGives101) {
    ::testing::internal::CaptureStderr();
    int code = run_on_cli_thread([]() -> int { throw std::runtime_error("boom"); }, failing_start);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_THAT(err, ::testing::HasSubstr("panicked: boom"));
}

using RunOnCliThreadDeathTest = ::testing::Test;

TEST_F(RunOnCliThreadDeathTest, CommandValueIsTheExitCodeAndRunsOnNamedBigThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            run_on_cli_thread([] {
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                pthread_attr_t attr;
                size_t stack = 0;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
                return std::string(name) == "vyn-cli" && stack >= cli_thread_stack_bytes ? 42 : 1;
            });
            std::_Exit(3);  // never reached: the command thread ends the process
        },
        ::testing::ExitedWithCode(42), "");
}

TEST_F(RunOnCliThreadDeathTest, EscapingFailureGives101WithReportNamingThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(run_on_cli_thread([]() -> int { panic("it broke"); })),
                ::testing::ExitedWithCode(101), "thread 'vyn-cli' panicked: it broke");
    EXPECT_EXIT(std::_Exit(run_on_cli_thread([]() -> int { throw 5; })), ::testing::ExitedWithCode(101),
                "thread 'vyn-cli' panicked: \n");
}

TEST_F(RunOnCliThreadDeathTest, ClosedPipePanicExitsZeroSilently) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_pipe_quiet_panic_hook();
            std::_Exit(run_on_cli_thread(
                []() -> int { panic("failed printing to stdout: Broken pipe (os error 32)"); }));
        },
        ::testing::ExitedWithCode(0), "^$");
    // Without the hook the same failure is reported like any other.
    EXPECT_EXIT(std::_Exit(run_on_cli_thread(
                    []() -> int { panic("failed printing to stdout: The disk is full. (os error 112)"); })),
                ::testing::ExitedWithCode(101), "disk is full");
}

}  // namespace
}  // namespace vyn::cli
