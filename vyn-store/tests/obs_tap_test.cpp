#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store_test_support.hpp"
#include "vyn/store/obs_tap.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

// The byte-tap switch is read once per process, so each case runs in a child.
template <class F>
void in_child(F&& body) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// "t=<digits> " then the rest.
std::string after_time(const std::string& line) {
    EXPECT_TRUE(line.starts_with("t=")) << line;
    auto space = line.find(' ');
    EXPECT_EQ(line.find_first_not_of("0123456789", 2), space) << line;
    return line.substr(space + 1);
}

TEST(ObsTap, ByteTapIsOffUnlessTheVariableIsPresent) {
    TempDir tmp;
    in_child([&] {
        ::setenv("VYN_HOME", tmp.path().c_str(), 1);
        ::unsetenv("VYN_OBS_BYTE_TAP");
        obs_byte_tap(7, "raw", std::string_view("abc"));
        ::setenv("VYN_OBS_BYTE_TAP", "1", 1);  // too late for this process
        obs_byte_tap(7, "raw", std::string_view("abc"));
    });
    EXPECT_FALSE(std::filesystem::exists(tmp / "logs")) << "no directory, no file";

    in_child([&] {
        ::setenv("VYN_HOME", tmp.path().c_str(), 1);
        ::setenv("VYN_OBS_BYTE_TAP", "", 1);
        const std::uint8_t bytes[] = {0x00, 0xAB, 0x0A};
        obs_byte_tap(7, "raw", bytes);
        obs_byte_tap(7, "raw", std::string_view());
        ::unsetenv("VYN_OBS_BYTE_TAP");
        obs_byte_tap(7, "raw", std::string_view("z"));  // still on
    });
    Path file = tmp / "logs/obs/tap-7-raw.log";
    EXPECT_EQ(testing::mode_of(file), 0600u);
    std::string content = slurp(file);
    auto first_nl = content.find('\n');
    auto second_nl = content.find('\n', first_nl + 1);
    EXPECT_EQ(after_time(content.substr(0, first_nl)), "n=3 00ab0a");
    EXPECT_EQ(after_time(content.substr(first_nl + 1, second_nl - first_nl - 1)), "n=0 ");
    EXPECT_EQ(after_time(content.substr(second_nl + 1, content.size() - second_nl - 2)), "n=1 7a");
}

TEST(ObsTap, TextTapAndTheSizeCap) {
    TempDir tmp;
    testing::EnvGuard env;
    env.set("VYN_HOME", tmp.path().string());
    obs_text_tap("rc-establish.log", "hello there");
    Path file = tmp / "logs/obs/rc-establish.log";
    std::string content = slurp(file);
    ASSERT_TRUE(content.ends_with("\n"));
    EXPECT_EQ(after_time(content.substr(0, content.size() - 1)), "hello there");

    std::filesystem::resize_file(file, 0x1FFFFFF);
    obs_text_tap("rc-establish.log", "at the cap still writes");
    auto grown = std::filesystem::file_size(file);
    EXPECT_GT(grown, 0x1FFFFFFu);
    obs_text_tap("rc-establish.log", "past it does not");
    EXPECT_EQ(std::filesystem::file_size(file), grown);

    obs_text_tap("../escape.log", "x");
    EXPECT_FALSE(std::filesystem::exists(tmp / "logs/escape.log"));
}

}  // namespace
}  // namespace vyn::store
