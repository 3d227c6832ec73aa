// `vyn rc` and `vyn go` run inside the very session they name, through the
// built binary and the shipped bash adapter: refused at once with one line
// and exit 1, by the command when the session's environment names it, by the
// daemon when it does not; the daemon's terminal loop never spins on it, and
// the session goes on taking messages. A `go` typed at a window attached to
// the session asks that window nothing and leaves it at its controls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "shipped_home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::rc_inside {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

TEST(RcInsideItsSession, IsRefusedAtOnceAndTheTerminalLoopStaysQuiet) {
    struct Case {
        const char* what;
        const char* command;  // {0} the binary, {1} the endpoint
    };
    // `timeout` bounds an attach that is not refused: it would run until then.
    const Case cases[] = {
        {"rc", "timeout 20 '{0}' rc {1}"},
        {"go", "timeout 20 '{0}' go {1}"},
        {"rc with the session's variable gone", "env -u VYN_ENDPOINT_ID timeout 20 '{0}' rc {1}"},
        {"rc --view with the session's variable gone",
         "env -u VYN_ENDPOINT_ID timeout 20 '{0}' rc {1} --view"},
    };
    ShippedHome h;
    const std::string id = "nest";
    ASSERT_NO_FATAL_FAILURE(h.bring_up(id, "bash"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = h.file(fmt::format("attempt-{}.out", ++n));
        const auto before = h.daemon_thread_ticks("pty-loop");
        ASSERT_TRUE(before.has_value());
        // Its screen stays on the session's terminal, as when a person types it there.
        auto sent = run_vyn_with(
            fmt::format("{} 2> '{}'; echo \"exit=$?\" >> '{}'\n",
                        fmt::format(fmt::runtime(c.command), VYN_BINARY, id), out.string(), out.string()),
            {"send", id});
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        ASSERT_TRUE(eventually([&] { return read_file(out).find("exit=") != std::string::npos; }, 60s))
            << read_file(out) << h.log();
        const std::string said = read_file(out);
        EXPECT_THAT(said, HasSubstr("RC_FAIL:" + id + ": "));
        EXPECT_THAT(said, HasSubstr("session of '" + id + "' itself"));
        EXPECT_THAT(said, HasSubstr("exit=1"));
        // One line, and the exit code's.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
        // A loop fed its own output uses a processor for as long as it runs;
        // a refusal costs it next to nothing (ticks are hundredths of a second).
        const auto after = h.daemon_thread_ticks("pty-loop");
        ASSERT_TRUE(after.has_value());
        EXPECT_LT(*after - *before, 50u);
        ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
    }
    const auto out = h.file("after.out");
    auto sent = run_vyn_with(fmt::format("echo still-$((1+2)) >> '{}'\n", out.string()), {"send", id});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(eventually([&] { return read_file(out) == "still-3\n"; }, 30s)) << read_file(out) << h.log();
}

// Typed by the person at an attached window, as happens by mistake: `go`
// neither asks that window to be kicked nor attaches, and the window goes on.
TEST(RcInsideItsSession, AGoTypedAtTheAttachedWindowLeavesThatWindowAtItsControls) {
    ShippedHome h;
    const std::string id = "nest";
    ASSERT_NO_FATAL_FAILURE(h.bring_up(id, "bash"));
    PtyScreen rc({VYN_BINARY, "rc", id});
    ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
    ASSERT_TRUE(eventually([&] { return h.controlled(id); }, 30s)) << rc.text();
    const auto out = h.file("go.out");
    rc.type(fmt::format("timeout 20 '{}' go {} 2> '{}'; echo \"exit=$?\" >> '{}'\r", VYN_BINARY, id,
                        out.string(), out.string()));
    ASSERT_TRUE(eventually([&] { return read_file(out).find("exit=") != std::string::npos; }, 60s))
        << read_file(out) << rc.text();
    EXPECT_THAT(read_file(out), HasSubstr("RC_FAIL:" + id + ": "));
    EXPECT_THAT(read_file(out), HasSubstr("exit=1"));
    EXPECT_THAT(rc.text(), ::testing::Not(HasSubstr("Kick them off")));
    rc.type("echo back-$((2+2))\r");
    EXPECT_TRUE(rc.wait_for("back-4", 30s)) << rc.text();
    EXPECT_THAT(rc.text(), ::testing::Not(HasSubstr("displaced")));
}

}  // namespace
}  // namespace vyn::test::rc_inside
