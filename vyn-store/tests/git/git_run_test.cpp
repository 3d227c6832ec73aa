#include "vyn/store/git/git_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "git/git_test_support.hpp"
#include "store_test_support.hpp"
#include "vyn/sys/process.hpp"

using namespace vyn::store;
using namespace vyn::store::testing;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> git_lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

TEST(GitEnvironment, DropsRepositoryLocalVariablesAndAppendsTheFixedFive) {
    const std::vector<std::string> inherited = {
        "HOME=/h",
        "GIT_DIR=/user/repo/.git",
        "GIT_WORK_TREE=/user/repo",
        "GIT_INDEX_FILE=/user/repo/.git/index",
        "GIT_AUTHOR_NAME=someone",
        "GIT_TERMINAL_PROMPT=1",
        "GIT_SSH_COMMAND=ssh -q",
        "GIT_COMMON_DIR=/x",
    };
    const std::vector<std::string> expected = {
        "HOME=/h",
        "GIT_SSH_COMMAND=ssh -q",
        "GIT_AUTHOR_NAME=vyn-core",
        "GIT_AUTHOR_EMAIL=vyn-core@vyn.invalid",
        "GIT_COMMITTER_NAME=vyn-core",
        "GIT_COMMITTER_EMAIL=vyn-core@vyn.invalid",
        "GIT_TERMINAL_PROMPT=0",
    };
    EXPECT_EQ(git_environment(inherited), expected);
    for (auto name : git_local_env_vars())
        EXPECT_TRUE(name.starts_with("GIT_")) << name;
}

TEST(GitRun, StubSeesTheRunnersEnvironmentAndArguments) {
    TempDir tmp;
    write_stub_git(tmp / "bin", "for a in \"$@\"; do echo \"arg:$a\"; done; env");
    auto options = options_with_env(
        env_with_path_first(tmp / "bin", {"GIT_DIR=/user/repo/.git", "GIT_INDEX_FILE=/i"}), 10s);
    const std::vector<std::string> args = {"commit", "-m", "two words; $(rm -rf x)"};
    auto out = git_run_with(args, options);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(git_succeeded(*out));
    auto lines = git_lines_of(out->stdout_bytes);
    const auto has = [&](const std::string& l) { return std::count(lines.begin(), lines.end(), l); };
    EXPECT_EQ(has("arg:two words; $(rm -rf x)"), 1);  // one argument, no shell between
    EXPECT_EQ(has("GIT_AUTHOR_NAME=vyn-core"), 1);
    EXPECT_EQ(has("GIT_COMMITTER_EMAIL=vyn-core@vyn.invalid"), 1);
    EXPECT_EQ(has("GIT_TERMINAL_PROMPT=0"), 1);
    for (const auto& l : lines) {
        EXPECT_FALSE(l.starts_with("GIT_DIR=")) << l;
        EXPECT_FALSE(l.starts_with("GIT_INDEX_FILE=")) << l;
    }
}

TEST(GitRun, InheritedGitDirDoesNotRedirectARealGit) {
    // vyn run from a hook of the user's repository inherits GIT_DIR; our git
    // must still act on the repository it names with -C.
    TempDir tmp;
    std::filesystem::create_directories(tmp / "user");
    std::filesystem::create_directories(tmp / "ours");
    const std::vector<std::string> init_user = {"init", "-q", (tmp / "user").string()};
    const std::vector<std::string> init_ours = {"init", "-q", (tmp / "ours").string()};
    ASSERT_TRUE(git_run_checked(init_user, std::nullopt, std::nullopt));
    ASSERT_TRUE(git_run_checked(init_ours, std::nullopt, std::nullopt));
    GitRunOptions options;
    options.environment = env_with_extra(
        {"GIT_DIR=" + (tmp / "user" / ".git").string(), "GIT_WORK_TREE=" + (tmp / "user").string()});
    const std::vector<std::string> top = {"-C", (tmp / "ours").string(), "rev-parse", "--show-toplevel"};
    auto out = git_run_checked_with(top, options);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(std::filesystem::path(git_stdout_text(*out)), std::filesystem::canonical(tmp / "ours"));
}

TEST(GitRun, TimesOutAtTheBoundAndLeavesNoGitBehind) {
    TempDir tmp;
    write_stub_git(tmp / "bin", "echo $$ > \"" + (tmp / "pid").string() + "\"; exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> args = {"fetch", "origin"};
    auto out = git_run_with(args, options_with_env(env_with_path_first(tmp / "bin"), 1s));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(std::errc::timed_out));
    EXPECT_EQ(out.error().text(), "git fetch timed out after 1s");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    const auto pid = static_cast<vyn::sys::Pid>(std::stoul(slurp(tmp / "pid")));
    EXPECT_TRUE(vyn::sys::proc_is_gone(pid));

    // No arguments: the message names an empty first argument.
    auto bare =
        git_run_with(std::vector<std::string>{}, options_with_env(env_with_path_first(tmp / "bin"), 0ms));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().text(), "git  timed out after 0s");
}

TEST(GitRun, CheckedFailureTexts) {
    struct Case {
        const char* body;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"printf '  boom\\n' >&2; exit 1",
         {"commit", "-m", "x"},
         "git commit -m x failed (exit Some(1)): boom"},
        {"exit 128", {"status"}, "git status failed (exit Some(128)): "},
        {"kill -9 $$", {"gc"}, "git gc failed (exit None): "},
        // Error output that is not UTF-8 is dropped, not half-shown.
        {"printf 'bad \\377\\n' >&2; exit 2", {"log"}, "git log failed (exit Some(2)): "},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_stub_git(tmp / "bin", c.body);
        GitRunOptions options;
        options.environment = env_with_path_first(tmp / "bin");
        auto out = git_run_checked_with(c.args, options);
        ASSERT_FALSE(out) << c.body;
        EXPECT_TRUE(out.error().is(std::errc::io_error)) << c.body;
        EXPECT_EQ(out.error().text(), c.message) << c.body;
    }
}

TEST(GitRun, InputReachesStandardInputAndNoInputIsEndOfFile) {
    const std::vector<std::string> hash = {"hash-object", "--stdin"};
    auto with = git_run(hash, std::nullopt, std::string("hello\n"), 10s);
    ASSERT_TRUE(with) << with.error().text();
    EXPECT_EQ(git_stdout_text(*with), "ce013625030ba8dba906f756967f9e9ca394464a");
    // Without input git reads /dev/null: the empty blob, at once.
    auto without = git_run(hash, std::nullopt, std::nullopt, 10s);
    ASSERT_TRUE(without) << without.error().text();
    EXPECT_EQ(git_stdout_text(*without), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST(GitRun, MissingGitAndOutputDecoding) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "empty");
    GitRunOptions options;
    options.environment = std::vector<std::string>{"PATH=" + (tmp / "empty").string()};
    auto out = git_run_with(std::vector<std::string>{"status"}, options);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(std::errc::no_such_file_or_directory)) << out.error().text();

    GitOutput raw;
    raw.stdout_bytes = " \n\tmain\xff\n\n";
    EXPECT_EQ(git_stdout_text(raw), "main\xEF\xBF\xBD");
    EXPECT_FALSE(git_succeeded(raw));
    raw.code = 0;
    EXPECT_TRUE(git_succeeded(raw));
    raw.code = 1;
    EXPECT_FALSE(git_succeeded(raw));
}
