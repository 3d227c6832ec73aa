// The README's quick start, run as written on a fresh home, each line in a
// pseudo-terminal: the shipped bash adapter registered by install, an endpoint
// created and started, a line sent and found executed on the hosted screen
// through `vyn rc`. Then the same road for the REPL adapter, and a message
// sent while the hosted program is busy, typed once it is idle and only once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "binary_home.hpp"
#include "pty_screen.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::test::quick_start {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

std::string readme_text() {
    std::ifstream in(fs::path(VYN_CLI_TESTS_DIR).parent_path().parent_path() / "README.md");
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// One line of the quick start: the command and what its comment says it shows.
struct Step {
    std::string command;
    std::string shows;
};

// The first ```sh block after the "## Quick start" heading.
std::vector<Step> readme_quick_start() {
    const auto text = readme_text();
    const auto heading = text.find("## Quick start");
    if (heading == std::string::npos) return {};
    const auto open = text.find("```sh\n", heading);
    const auto close = text.find("\n```", open + 6);
    if (open == std::string::npos || close == std::string::npos) return {};
    std::vector<Step> steps;
    std::istringstream lines(text.substr(open + 6, close - open - 6));
    for (std::string line; std::getline(lines, line);) {
        const auto hash = line.find(" #");
        Step step{line.substr(0, hash), hash == std::string::npos ? "" : line.substr(hash + 2)};
        while (!step.command.empty() && step.command.back() == ' ') step.command.pop_back();
        if (!step.command.empty()) steps.push_back(step);
    }
    return steps;
}

// What a comment promises to be on the screen: each outcome word ("SENT:bot1")
// and each quoted text.
std::vector<std::string> promised(const std::string& shows) {
    std::vector<std::string> out;
    static const std::regex pattern(R"re("([^"]+)"|\b([A-Z_]{3,}:[A-Za-z0-9_-]+))re");
    for (std::sregex_iterator it(shows.begin(), shows.end(), pattern), end; it != end; ++it)
        out.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    return out;
}

std::vector<std::string> pty_env() {
    return environment_with(
        {{"PATH", vyn_bin_dir.string() + ":" + sys::env_var("PATH").value_or("/usr/bin:/bin")}});
}

struct Ran {
    std::string screen;
    int exit = -1;
};

// One shell line on a terminal of its own. With `until`, the line is an
// interactive one (rc): once the text is on the screen it is detached with
// ctrl-b d.
Ran run_line(const std::string& line, const std::optional<std::string>& until = std::nullopt) {
    // From the root directory: a hosted shell starts where its endpoint was
    // made, and a prompt as long as the build directory's path would wrap the
    // typed line on the session's 80 columns, as it would for a person.
    PtyScreen screen({"/bin/bash", "-c", "cd / && " + line}, {40, 120}, pty_env());
    if (until) {
        EXPECT_TRUE(screen.wait_for(*until, std::chrono::seconds(30))) << line << "\n" << screen.text();
        screen.type("\x02" "d");
    }
    const auto status = screen.wait_exit();
    return Ran{screen.text(), status ? *status : -1};
}

// The screen of a hosted session as `vyn rc --view` shows it, once `text` is on it.
std::string hosted_screen(const std::string& id, const std::string& text) {
    return run_line("vyn rc " + id + " --view", text).screen;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

// The hosted program has bound its session and drawn its first prompt: a
// person reading the start's output is never quicker than that.
bool wait_idle(const std::string& id) {
    for (int i = 0; i < 300; ++i) {
        if (auto root = store::endpoint_root_dir()) {
            auto dir = store::endpoint_dir_in(*root, id);
            if (dir && store::is_idle_in(*dir)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void stop_daemon() {
    (void)run_line("vyn node stop --force");
}

TEST(QuickStart, TheReadmeQuickStartTypesALineIntoAHostedBash) {
    BinaryHome home;
    home.keep_access_policy();
    const auto steps = readme_quick_start();
    ASSERT_GE(steps.size(), 3u) << "README.md has no quick start block";
    ASSERT_LE(steps.size(), 6u) << "the quick start is at most six commands";
    ASSERT_EQ(steps.front().command, "make demo");
    for (const auto& step : steps) {
        // The build is there already; what make demo does to a home is its
        // last step, the install of the built binary with what ships beside it.
        const auto command = step.command == "make demo"
                                 ? "vyn install --dir " + vyn_bin_dir.string() + " --no-path"
                                 : step.command;
        const auto shows = promised(step.shows);
        const bool attaches = command.starts_with("vyn rc ");
        const auto ran = attaches ? run_line(command, shows.empty() ? std::nullopt : std::optional(shows.back()))
                                  : run_line(command);
        SCOPED_TRACE(command);
        EXPECT_EQ(ran.exit, 0) << ran.screen;
        for (const auto& text : shows) EXPECT_THAT(ran.screen, HasSubstr(text));
        if (command.starts_with("vyn endpoint start ")) {
            EXPECT_TRUE(wait_idle(command.substr(19)));
        }
    }
    stop_daemon();
}

TEST(QuickStart, TheReplAdapterRunsAStatementSentToIt) {
    BinaryHome home;
    home.keep_access_policy();
    EXPECT_EQ(run_line("vyn install --dir " + vyn_bin_dir.string() + " --no-path").exit, 0);
    const auto created = run_line("vyn endpoint create py1 --adapter python");
    EXPECT_THAT(created.screen, HasSubstr("ENDPOINT_CREATED:py1 adapter=python"));
    EXPECT_THAT(run_line("vyn endpoint start py1").screen, HasSubstr("ENDPOINT_RUN_STARTED:py1"));
    ASSERT_TRUE(wait_idle("py1"));
    // A statement of two lines: a block the translation program closes.
    EXPECT_THAT(run_line("printf 'for i in range(2):\\n    print(\"py-\" + str(6*7+i))\\n' | vyn send py1").screen,
                HasSubstr("SENT:py1"));
    const auto screen = hosted_screen("py1", "py-43");
    EXPECT_THAT(screen, HasSubstr("py-42"));
    EXPECT_THAT(screen, HasSubstr("py-43"));
    stop_daemon();
}

// A message holding a def with an empty line in it and then a call at column
// 0 runs as it would from a file; a message queued while a statement runs is
// typed once at the next prompt and shown once.
TEST(QuickStart, TheReplRunsAMessageAsAFileWouldAndShowsAQueuedOneOnce) {
    BinaryHome home;
    home.keep_access_policy();
    EXPECT_EQ(run_line("vyn install --dir " + vyn_bin_dir.string() + " --no-path").exit, 0);
    EXPECT_THAT(run_line("vyn endpoint create py2 --adapter python").screen, HasSubstr("ENDPOINT_CREATED:py2"));
    EXPECT_THAT(run_line("vyn endpoint start py2").screen, HasSubstr("ENDPOINT_RUN_STARTED:py2"));
    ASSERT_TRUE(wait_idle("py2"));
    EXPECT_THAT(run_line("printf 'def f():\\n    x = 6\\n\\n    return x * 7\\nprint(\"py-def\", f())\\n' | vyn send py2")
                    .screen,
                HasSubstr("SENT:py2"));
    const auto ran = hosted_screen("py2", "py-def 42");
    EXPECT_THAT(ran, HasSubstr("py-def 42"));
    EXPECT_THAT(ran, ::testing::Not(HasSubstr("Error")));
    // The prompt is drawn before its idle report lands (waiting for it would
    // show a message typed meanwhile twice): this one is typed now or at once
    // when the report lands; it only has to keep the REPL busy for the next.
    EXPECT_THAT(run_line("printf 'import time\\ntime.sleep(4)\\n' | vyn send py2").screen,
                ::testing::AnyOf(HasSubstr("SENT:py2"), HasSubstr("QUEUED:py2")));
    (void)hosted_screen("py2", "time.sleep(4)");
    EXPECT_THAT(run_line("sleep 1; echo 'print(\"py-q\", 2+3)' | vyn send py2").screen, HasSubstr("QUEUED:py2"));
    const auto screen = hosted_screen("py2", "py-q 5");
    EXPECT_EQ(count_of(screen, "py-q 5"), 1u) << screen;
    EXPECT_EQ(count_of(screen, "print(\"py-q\", 2+3)"), 1u) << screen;
    stop_daemon();
}

TEST(QuickStart, AMessageSentWhileBusyIsTypedOnceWhenIdle) {
    BinaryHome home;
    home.keep_access_policy();
    EXPECT_EQ(run_line("vyn install --dir " + vyn_bin_dir.string() + " --no-path").exit, 0);
    EXPECT_THAT(run_line("vyn endpoint create bot2 --adapter bash").screen, HasSubstr("ENDPOINT_CREATED:bot2"));
    EXPECT_THAT(run_line("vyn endpoint start bot2").screen, HasSubstr("ENDPOINT_RUN_STARTED:bot2"));
    ASSERT_TRUE(wait_idle("bot2"));
    EXPECT_THAT(run_line("echo 'sleep 4; echo first-$((2*3))' | vyn send bot2").screen, HasSubstr("SENT:bot2"));
    // The sleep has started once the first line's echo is on the screen.
    (void)hosted_screen("bot2", "sleep 4; echo first");
    EXPECT_THAT(run_line("sleep 1; echo 'echo second-$((3*4))' | vyn send bot2").screen, HasSubstr("QUEUED:bot2"));
    const auto screen = hosted_screen("bot2", "second-12");
    EXPECT_EQ(count_of(screen, "first-6"), 1u) << screen;
    EXPECT_EQ(count_of(screen, "second-12"), 1u) << screen;
    EXPECT_LT(screen.find("first-6"), screen.find("second-12")) << screen;
    stop_daemon();
}

// The README's words on the daemon's log, joined into one line.
std::string readme_flowing() {
    std::string text = readme_text();
    std::ranges::replace(text, '\n', ' ');
    return text;
}

// What the README says of the daemon's log is what a user finds in it: a
// line for each message a hosted session is handed, and a log past its
// bound set aside when the daemon starts.
TEST(QuickStart, TheDaemonsLogIsAsTheReadmeSaysOfIt) {
    const std::string said = readme_flowing();
    EXPECT_THAT(said,
                HasSubstr("one line for each message handed to a hosted session (`ENDPOINT_INJECT:<id> …`"));
    EXPECT_THAT(said, HasSubstr("rotated only when the daemon starts: one past 5 MB is kept as "
                                "`daemon.stderr.log.1`"));

    BinaryHome home;
    home.keep_access_policy();
    const fs::path logs = home.home() / "logs";
    fs::create_directories(logs);
    fs::permissions(logs, fs::perms::owner_all);
    const std::string before(5 * 1024 * 1024 + 1, 'x');
    std::ofstream(logs / "daemon.stderr.log") << before;
    fs::permissions(logs / "daemon.stderr.log", fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(run_line("vyn install --dir " + vyn_bin_dir.string() + " --no-path").exit, 0);
    EXPECT_THAT(run_line("vyn endpoint create bot3 --adapter bash").screen,
                HasSubstr("ENDPOINT_CREATED:bot3"));
    EXPECT_THAT(run_line("vyn endpoint start bot3").screen, HasSubstr("ENDPOINT_RUN_STARTED:bot3"));
    EXPECT_EQ(fs::file_size(logs / "daemon.stderr.log.1"), before.size());
    ASSERT_TRUE(wait_idle("bot3"));
    for (int i = 0; i < 3; ++i) {
        const std::string line = "line-" + std::to_string(i);
        // The shell reports its turn a moment after it runs the line before:
        // a send in that moment finds it busy, and its message is typed at
        // the next prompt.
        const std::string sent = run_line("echo 'echo " + line + "' | vyn send bot3").screen;
        EXPECT_THAT(sent, ::testing::AnyOf(HasSubstr("SENT:bot3"), HasSubstr("QUEUED:bot3")));
        EXPECT_THAT(sent, ::testing::Not(HasSubstr("not running")));
        EXPECT_THAT(hosted_screen("bot3", line), HasSubstr(line));
        ASSERT_TRUE(wait_idle("bot3"));
    }
    const std::string log = test_support::read_file(logs / "daemon.stderr.log");
    EXPECT_TRUE(log.starts_with("=== vyn ")) << log.substr(0, 200);
    // One for each message handed to the session, however it got there.
    EXPECT_EQ(count_of(log, "\nENDPOINT_INJECT:bot3 ("), 3u) << log;
    stop_daemon();
}

}  // namespace
}  // namespace vyn::test::quick_start
