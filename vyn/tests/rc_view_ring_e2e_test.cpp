// Windows on hosted sessions opened from inside others, through the built
// binary and the shipped bash adapter: `vyn rc` typed into one session to
// watch another, or to be at its controls. One way it costs the daemon
// nothing; a window that would close a ring (the watched session already
// shows the watcher's screen, directly or through sessions between) would
// send each screen round without end, so it is refused at once with one line
// and exit 1, and the daemon stays quiet while the other windows watch on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "run_binary.hpp"
#include "shipped_home.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::test::rc_view_ring {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

// The processor time, in clock ticks (hundredths of a second), the whole
// daemon has used.
std::optional<std::uint64_t> daemon_ticks(const ShippedHome& h) {
    std::ifstream pid_file(h.home() / "daemon.pid");
    long pid = 0;
    if (!(pid_file >> pid) || pid <= 0) return std::nullopt;
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // utime and stime: fields 14 and 15, counted after the command's ')'.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::uint64_t used = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) used += std::stoull(field);
    return used;
}

// How many windows (viewers and controllers) the daemon has let on a session so far.
std::size_t attached_windows(const ShippedHome& h) {
    const std::string log = h.log();
    std::size_t count = 0;
    for (const std::string_view event : {"event=viewer-attach", "event=controller-attach"})
        for (auto at = log.find(event); at != std::string::npos; at = log.find(event, at + 1))
            ++count;
    return count;
}

// Types `vyn rc <target>` (with `flags`) into session `in`, bounded by
// `timeout`, its standard error and exit code going to `out`.
void watch_from(const std::string& in, const std::string& target, const std::string& flags, int timeout,
                const std::filesystem::path& out) {
    auto sent = run_vyn_with(fmt::format("timeout {} '{}' rc {} {} 2> '{}'; echo \"exit=$?\" >> '{}'\n", timeout,
                                         VYN_BINARY, target, flags, out.string(), out.string()),
                             {"send", in});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
}

TEST(RcViewRing, AWindowThatWouldCloseARingIsRefusedAndTheDaemonStaysQuiet) {
    struct Case {
        const char* what;
        std::vector<std::string> sessions;  // each watches the next; the last would watch the first
        const char* first_flags;            // the first window's: a viewer, or at the controls
    };
    const Case cases[] = {
        {"two sessions watching each other", {"q1", "q2"}, "--view"},
        {"a ring through a third", {"r1", "r2", "r3"}, "--view"},
        {"a ring through a window at the controls", {"c1", "c2"}, ""},
    };
    ShippedHome h;
    int n = 0;
    std::size_t watching = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& id : c.sessions)
            ASSERT_NO_FATAL_FAILURE(h.bring_up(id, "bash"));
        // Each watches the next, one way: these hold for the whole case.
        for (std::size_t i = 0; i + 1 < c.sessions.size(); ++i) {
            const auto out = h.file(fmt::format("open-{}.out", ++n));
            watch_from(c.sessions[i], c.sessions[i + 1], i == 0 ? c.first_flags : "--view", 120, out);
            ++watching;
            ASSERT_TRUE(eventually([&] { return attached_windows(h) >= watching; }, 30s)) << read_file(out) << h.log();
        }
        // The one that closes the ring: bounded, so that one not refused ends
        // by itself (having cost the daemon its whole run).
        const auto before = daemon_ticks(h);
        ASSERT_TRUE(before.has_value());
        const auto out = h.file(fmt::format("ring-{}.out", ++n));
        watch_from(c.sessions.back(), c.sessions.front(), "--view", 6, out);
        ASSERT_TRUE(eventually([&] { return read_file(out).find("exit=") != std::string::npos; }, 60s))
            << read_file(out) << h.log();
        const auto after = daemon_ticks(h);
        ASSERT_TRUE(after.has_value());
        const std::string said = read_file(out);
        EXPECT_THAT(said, HasSubstr("RC_FAIL:" + c.sessions.front() + ": ")) << said;
        EXPECT_THAT(said, HasSubstr("its own screen back without end")) << said;
        EXPECT_THAT(said, HasSubstr("exit=1")) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
        // Screens sent round a ring keep the daemon at a good part of a core
        // (some 40 ticks a second); a refusal costs it next to nothing.
        std::cout << "[ figure   ] " << c.what << ": " << (*after - *before) << " ticks\n";
        EXPECT_LT(*after - *before, 60u) << said;
        // The session the refused window was typed into goes on taking messages.
        ASSERT_TRUE(eventually([&] { return h.idle(c.sessions.back()); }, 30s)) << h.log();
    }
}

// Two windows that would close a ring between them, opened at the same
// instant: each is checked once the other has joined or been refused, so one
// of them is refused, whichever comes second. The daemon holds each window
// between its check and its joining (a test seam), where both would find no
// ring and close it together.
TEST(RcViewRing, TwoWindowsThatCloseARingAtOnceAreNotBothLetOn) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_VIEW_RING_DELAY_MS");
    test_support::ScopedEnv delay("VYN_TEST_VIEW_RING_DELAY_MS", "1500");
    ShippedHome h;
    for (const char* id : {"s1", "s2"})
        ASSERT_NO_FATAL_FAILURE(h.bring_up(id, "bash"));
    const auto one = h.file("one.out");
    const auto two = h.file("two.out");
    watch_from("s1", "s2", "--view", 8, one);
    watch_from("s2", "s1", "--view", 8, two);
    ASSERT_TRUE(eventually(
        [&] {
            return read_file(one).find("exit=") != std::string::npos &&
                   read_file(two).find("exit=") != std::string::npos;
        },
        60s))
        << read_file(one) << read_file(two) << h.log();
    const bool first = read_file(one).find("its own screen back without end") != std::string::npos;
    const bool second = read_file(two).find("its own screen back without end") != std::string::npos;
    EXPECT_NE(first, second) << "one of the two is refused: " << read_file(one) << "\n" << read_file(two);
}

}  // namespace
}  // namespace vyn::test::rc_view_ring
