#include "vyn/runtime/exec/bounded_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

using namespace vyn;
using namespace vyn::runtime;
using namespace std::chrono_literals;

using vyn::test_support::eventually;
using vyn::test_support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Children of this test process running exactly this command line.
std::vector<sys::Pid> own_children_running(const std::string& command_line) {
    std::vector<sys::Pid> found;
    const auto self = static_cast<sys::Pid>(::getpid());
    for (auto [pid, parent] : sys::process_snapshot()) {
        if (parent != self) continue;
        auto line = sys::process_command_line(pid);
        if (line && *line == command_line) found.push_back(pid);
    }
    return found;
}

// Any process running `sleep <tag>`, where the tag is a length no other test uses.
bool sleeper_alive(const std::string& tag) {
    for (auto [pid, parent] : sys::process_snapshot()) {
        (void)parent;
        auto line = sys::process_command_line(pid);
        if (line && *line == "sleep " + tag && sys::pid_alive(pid)) return true;
    }
    return false;
}

std::string sleeper_tag(int n) {
    return std::to_string(2000 + n) + "." + std::to_string(::getpid());
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
}

}  // namespace

TEST(BoundedRun, BudgetEndsTheRunWithItsMessageAndLeavesNothing) {
    const auto started = Clock::now();
    auto run = run_command_template_plain("sleep 5", {}, 1s, std::nullopt);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_EQ(fmt_runtime_error(run.error()), "bounded invocation timed out after 1s (killed): sleep 5");
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(own_children_running("sleep 5").empty());

    // A grandchild in the run's group goes with it, so it can neither outlive
    // the run nor hold its output open.
    const std::string inner = sleeper_tag(1), outer = sleeper_tag(2);
    const std::string script = "sleep " + inner + " & exec sleep " + outer;
    auto nested = run_command_template_plain("sh -c \"" + script + "\"", {}, 1500ms, std::nullopt);
    ASSERT_FALSE(nested);
    EXPECT_EQ(fmt_runtime_error(nested.error()),
              "bounded invocation timed out after 1.5s (killed): sh -c " + script);
    EXPECT_TRUE(eventually([&] { return !sleeper_alive(inner) && !sleeper_alive(outer); }));
}

TEST(BoundedRun, OutputsExitCodeAndInput) {
    struct Case {
        std::string command;
        std::optional<std::string> input;
        RoleOutput expected;
        bool succeeded;
    } cases[] = {
        {"sh -c \"cat; echo e >&2\"", "delivered", {"delivered", "e\n", 0}, true},
        {"sh -c \"wc -c; exit 4\"", std::nullopt, {"0\n", "", 4}, false},
        // Ended by a signal: no exit code, so not a success.
        {"sh -c \"kill -KILL $$\"", std::nullopt, {"", "", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        auto run = run_command_template_plain(c.command, {}, 30s, c.input);
        ASSERT_TRUE(run) << c.command << ": " << fmt_runtime_error(run.error());
        EXPECT_EQ(*run, c.expected) << c.command;
        EXPECT_EQ(output_succeeded(*run), c.succeeded) << c.command;
    }
}

TEST(BoundedRun, ValuesStayInsideTheirOwnArgument) {
    // Values can come from other endpoints: no shell sees them and nothing
    // splits them again.
    TemplateVars vars = {{"a", "x y; rm -rf /tmp/nothing"}, {"b", "$(id) \"q\" {a}"}};
    auto run = run_command_template_plain("printf %s| {a} {b} \"{a}{b}\"", vars, 30s, std::nullopt);
    ASSERT_TRUE(run) << fmt_runtime_error(run.error());
    EXPECT_EQ(run->stdout,
              "x y; rm -rf /tmp/nothing|$(id) \"q\" {a}|x y; rm -rf /tmp/nothing$(id) \"q\" {a}|");
}

TEST(BoundedRun, FailuresBeforeAndAtTheStart) {
    struct Case {
        std::string command;
        TemplateVars vars;
        std::string message;
    } cases[] = {
        {"   ", {}, "command template produced an empty command"},
        // One empty word is still a word: a program that cannot be started.
        {"{empty}", {{"empty", ""}}, "failed to spawn session: Invalid argument"},
        {"echo {nope}", {}, "no value for substitution key {nope} in command: echo {nope}"},
        {"vyn-no-such-program-here --flag", {}, "failed to spawn session: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto run = run_command_template_plain(c.command, c.vars, 30s, "input");
        ASSERT_FALSE(run) << c.command;
        EXPECT_EQ(fmt_runtime_error(run.error()), c.message) << c.command;
    }
}

TEST(BoundedRun, LinkTokenNeverAppearsInAnError) {
    const std::string secret = "tok-5f1e9a0c";
    TemplateVars vars = {{"link_token", secret}};
    auto timed_out = run_command_template_plain("sh -c \"sleep 5\" {link_token}", vars, 200ms, std::nullopt);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(fmt_runtime_error(timed_out.error()),
              "bounded invocation timed out after 200ms (killed): sh -c sleep 5 {link_token}");

    auto unknown = run_command_template_plain("tool --token={link_token} {missing}", vars, 30s, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(fmt_runtime_error(unknown.error()).find(secret), std::string::npos);
}

TEST(BoundedRun, ProgramResolvesAgainstTheInstallDirectory) {
    TempDir dir;
    write_script(dir.path / "tool", "echo \"tool ran $1\"");
    auto run = run_command_template("tool {x}", {{"x", "with arg"}}, 30s, std::nullopt, dir.path);
    ASSERT_TRUE(run) << fmt_runtime_error(run.error());
    EXPECT_EQ(run->stdout, "tool ran with arg\n");
}
