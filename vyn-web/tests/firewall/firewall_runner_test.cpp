// The firewall command runner over real children (/bin/sh): the capture cap
// at its exact bound, the time limit's kill, the order of its failure texts
// and the trace line of each leg.
#include <gtest/gtest.h>

#include <chrono>

#include "vyn/web/firewall/firewall_runner.hpp"

namespace vyn::web {
namespace {

using namespace std::chrono_literals;

FirewallCommandRun sh(const std::string& script, std::chrono::nanoseconds limit = 10s) {
    return run_firewall_command("/bin/sh", {"-c", script}, limit);
}

std::string failure(const FirewallCommandRun& run) {
    return run.output ? "<ok:" + *run.output + ">" : run.output.error();
}

TEST(FirewallRunner, OutcomesAndTheirTexts) {
    const struct {
        std::string script;
        std::string expected;  // "<ok:...>" or the failure text
    } cases[] = {
        {"printf 'hi\\n'; printf 'noise' >&2", "<ok:hi\n>"},
        {"printf '  denied\\n' >&2; exit 1", "/bin/sh: exit exit code: 1: denied"},
        {"kill -9 $$", "/bin/sh: exit signal: 9: "},
        // Valid standard output, a success, and still refused for the other stream.
        {"printf ok; printf '\\377' >&2", "/bin/sh: non-UTF-8 output"},
        {"printf '\\377'; exit 3", "/bin/sh: non-UTF-8 output"},
        // Exactly the cap is kept; one byte more is refused.
        {"head -c 1048577 /dev/zero | tr '\\0' a; exit 0", "/bin/sh: firewall output exceeded 1048576 bytes"},
        {"head -c 1048577 /dev/zero | tr '\\0' a >&2; exit 0", "/bin/sh: firewall output exceeded 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto run = sh(c.script);
        EXPECT_EQ(failure(run), c.expected) << c.script;
        EXPECT_FALSE(run.killed) << c.script;
    }
    auto exact = sh("head -c 1048576 /dev/zero | tr '\\0' a");
    ASSERT_TRUE(exact.output) << exact.output.error();
    EXPECT_EQ(exact.output->size(), 1'048'576u);

    auto missing = run_firewall_command("/nonexistent/netsh", {}, 1s);
    EXPECT_EQ(failure(missing), "/nonexistent/netsh: No such file or directory");
}

TEST(FirewallRunner, TheLimitKillsAndAnOpenPipeStopsAtTheDeadline) {
    const auto start = std::chrono::steady_clock::now();
    auto slow = sh("sleep 30", 300ms);
    EXPECT_EQ(failure(slow), "/bin/sh: firewall command timed out");
    EXPECT_TRUE(slow.killed);
    // A flood past the cap: the reader stops taking it, the child stays, the limit kills it.
    auto flood = sh("head -c 1048577 /dev/zero; exec sleep 30", 500ms);
    EXPECT_EQ(failure(flood), "/bin/sh: firewall command timed out");
    EXPECT_TRUE(flood.killed);
    // The child is gone, but a process it left holds standard output open.
    auto left_open = sh("sleep 1 & exit 0", 300ms);
    EXPECT_EQ(failure(left_open), "/bin/sh: firewall output did not complete");
    EXPECT_FALSE(left_open.killed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(FirewallRunner, EachLegLeavesOneTraceLine) {
    std::vector<std::string> lines;
    auto trace = [&](std::string_view line) { lines.emplace_back(line); };
    EXPECT_EQ(run_firewall_leg("is-clean", "/bin/sh", {"-c", "printf true"}, 5s, trace).value(), "true");
    EXPECT_FALSE(run_firewall_leg("cleanup", "/bin/sh", {"-c", "exit 2"}, 5s, trace));
    EXPECT_FALSE(run_firewall_leg("verify-query", "/bin/sh", {"-c", "sleep 30"}, 200ms, trace));
    ASSERT_EQ(lines.size(), 3u);
    const std::string_view outcomes[] = {"outcome=completed", "outcome=failed", "outcome=killed"};
    const std::string_view legs[] = {"leg=is-clean ", "leg=cleanup ", "leg=verify-query "};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].starts_with("bootstrap-firewall " + std::string(legs[i]) + "program=/bin/sh wall_ms="))
            << lines[i];
        EXPECT_TRUE(lines[i].ends_with(outcomes[i])) << lines[i];
    }
    // The killed leg took its limit, and the line says so.
    const auto at = lines[2].find("wall_ms=") + 8;
    EXPECT_GE(std::stoul(lines[2].substr(at)), 200u);
}

}  // namespace
}  // namespace vyn::web
