// The ceremony clock against time servers on this machine's loopback, with
// its monotonic and system clocks injected so that its refresh rules are
// tested without waiting. Nothing here asks a server off this machine.
#include "vyn/net/pairing/ceremony_clock.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <random>

#include "pairing/fake_time_server.hpp"
#include "vyn/net/pairing/ceremony_clock_async.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net {
namespace {

using namespace std::chrono_literals;
using sys::SocketAddr;
using test_support::ScopedEnv;
using testing::FakeTimeServer;
using testing::sntp_reply;

// Kept with its newline, because the tests compare the whole log and so also catch a line too
// many.
constexpr std::string_view lost_line =
    "NTP_TOTP_UNCORRECTED: all NTP servers unreachable — ceremony clock = raw system clock\n";
constexpr std::string_view regained_line =
    "NTP_TOTP_CORRECTED: NTP reachable again — ceremony clock re-synced\n";

// The offset is printed with its sign only when negative: 5 gives "by 5s" and -5 gives "by -5s".
std::string offset_line(std::int64_t offset) {
    return fmt::format(
        "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)\n",
        offset);
}

// The clocks a test moves by hand. The system clock is read by the fake
// server too, hence the atomics.
struct FakeTime {
    std::atomic<std::int64_t> mono_ns{1'000'000'000};
    std::atomic<std::int64_t> sys_secs{1'700'000'000};

    std::uint64_t sys() const { return static_cast<std::uint64_t>(sys_secs.load()); }
    // Moves both clocks by the same amount, as passing time does, so the clock under test sees no
    // step and only the age of its last query grows.
    void advance(std::chrono::seconds d) {
        mono_ns += std::chrono::nanoseconds(d).count();
        sys_secs += d.count();
    }
    // Moves the system clock alone, as when someone sets it; the gap to the monotonic clock is
    // what must trigger an early refresh.
    void step_system(std::chrono::seconds d) { sys_secs += d.count(); }
};

// The result refers to the given time and sink, so both must outlive the clock built from it. With
// no server function the clock takes its servers from VYN_NTP_SERVER, which some tests below rely
// on.
CeremonyClockSources sources(FakeTime& t, proto::Sink& log,
                             std::function<std::vector<std::string>()> servers = {}) {
    CeremonyClockSources s;
    s.monotonic = [&t] {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t.mono_ns.load()));
    };
    s.system = [&t] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(t.sys_secs.load()));
    };
    s.servers = std::move(servers);
    s.log = &log;
    return s;
}

// Reads the fake system clock at the time of each request, so the server stays the same number of
// seconds ahead however far a test has advanced the time.
std::function<std::vector<std::uint8_t>()> ahead_of(FakeTime& t, std::int64_t secs) {
    return [&t, secs] { return sntp_reply(static_cast<std::uint64_t>(t.sys_secs.load() + secs)); };
}

TEST(CeremonyClockRules, Transitions) {
    // The first argument says whether the servers were lost before, the second whether one
    // answered now. An event comes only when the two states differ, which is why a long outage is
    // logged once.
    EXPECT_EQ(ntp_transition(false, true), (NtpTransition{false, NtpEvent::None}));
    EXPECT_EQ(ntp_transition(false, false), (NtpTransition{true, NtpEvent::Lost}));
    EXPECT_EQ(ntp_transition(true, true), (NtpTransition{false, NtpEvent::Regained}));
    EXPECT_EQ(ntp_transition(true, false), (NtpTransition{true, NtpEvent::None}));
}

TEST(CeremonyClockRules, WhenARefreshIsDue) {
    using std::chrono::seconds;
    const std::chrono::steady_clock::time_point m0(seconds(5000));
    const std::chrono::system_clock::time_point s0(seconds(1'700'000'000));
    // If either stamp of the last query is missing there is nothing to measure from, so a query is
    // due at once.
    EXPECT_TRUE(ntp_refresh_due(std::nullopt, std::nullopt, m0, s0));
    EXPECT_TRUE(ntp_refresh_due(m0, std::nullopt, m0, s0));
    EXPECT_TRUE(ntp_refresh_due(std::nullopt, s0, m0, s0));

    // How far each clock has moved since the last query at m0 and s0. A refresh is due once 900 s
    // of monotonic time have passed, or when the two movements, in whole seconds, are more than 2
    // apart.
    struct Case {
        std::chrono::milliseconds mono, wall;
        bool due;
    };
    const Case cases[] = {
        {0ms, 0ms, false},     {899'999ms, 899'999ms, false},
        {900s, 900s, true},    {10s, 13s, true},  // the system clock stepped 3 s forward
        {10s, 12s, false},                        // 2 s is within the tolerance
        {10s, 7s, true},                          // 3 s back
        {10s, 8s, false},      {0ms, -3s, true},  // back without any monotonic time passing
        {2'900ms, 0ms, false},                    // both in whole seconds: 2 apart
        {-5s, 0ms, false},                        // a monotonic reading before the last counts as none passed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mono " << c.mono.count() << "ms, wall " << c.wall.count() << "ms");
        EXPECT_EQ(ntp_refresh_due(m0, s0, m0 + c.mono, s0 + c.wall), c.due);
    }
    // Fractions are cut toward zero on both sides, so -2.9 s counts as -2 and not -3; rounding
    // down would make backward steps look larger than forward ones.
    EXPECT_EQ(wall_elapsed_secs(s0 + 2'900ms, s0), 2);
    EXPECT_EQ(wall_elapsed_secs(s0 - 2'900ms, s0), -2);
    // The lowest 64-bit value has no positive counterpart, so a plain negation would overflow; it
    // must still count as a jump.
    EXPECT_TRUE(clock_jump_exceeds(std::numeric_limits<std::int64_t>::min(), 5s));
}

TEST(CeremonyClockRules, RequestAndReplyBytes) {
    const auto request = ntp_request();
    EXPECT_EQ(request[0], 0x23);
    EXPECT_TRUE(std::all_of(request.begin() + 1, request.end(), [](auto b) { return b == 0; }));

    // The seconds sit in bytes 40 to 43, so 44 bytes are just enough and 43 are no answer.
    EXPECT_EQ(ntp_parse_reply(sntp_reply(1'700'000'000)), 1'700'000'000u);
    EXPECT_EQ(ntp_parse_reply(sntp_reply(1'700'000'000, 44)), 1'700'000'000u);
    EXPECT_EQ(ntp_parse_reply(sntp_reply(1'700'000'000, 43)), std::nullopt);
    EXPECT_EQ(ntp_parse_reply({}), std::nullopt);
    EXPECT_EQ(ntp_parse_reply(sntp_reply(0)), 0u);  // exactly the Unix epoch
    // One second before the Unix epoch on the scale of the reply. Subtracting the delta would wrap
    // around to a huge time, so the parser must give nothing.
    std::vector<std::uint8_t> early(48, 0);
    early[40] = 0x83, early[41] = 0xAA, early[42] = 0x7E, early[43] = 0x7F;  // 2,208,988,799
    EXPECT_EQ(ntp_parse_reply(early), std::nullopt);
    // The largest value four bytes can hold: 4,294,967,295 less 2,208,988,800 leaves
    // 2,085,978,495.
    std::vector<std::uint8_t> last(48, 0);
    last[40] = last[41] = last[42] = last[43] = 0xFF;
    EXPECT_EQ(ntp_parse_reply(last), 4'294'967'295u - NTP_UNIX_EPOCH_DELTA);

    // Any bytes of any length: only the length and bytes 40-43 decide.
    std::mt19937 rng(123);
    for (int i = 0; i < 5000; ++i) {
        // Lengths run from 0 to 64, so both sides of the 44-byte limit are drawn, and the fixed
        // seed makes a failure repeatable.
        std::vector<std::uint8_t> reply(rng() % 65);
        for (auto& b : reply)
            b = static_cast<std::uint8_t>(rng());
        const auto got = ntp_parse_reply(reply);
        if (reply.size() < 44) {
            EXPECT_EQ(got, std::nullopt);
            continue;
        }
        // Computes the expected seconds separately, high byte first, widening each of the shifted
        // bytes before its shift.
        const std::uint64_t secs = std::uint64_t{reply[40]} << 24 | std::uint64_t{reply[41]} << 16 |
                                   std::uint64_t{reply[42]} << 8 | reply[43];
        EXPECT_EQ(got,
                  secs < NTP_UNIX_EPOCH_DELTA ? std::nullopt : std::optional(secs - NTP_UNIX_EPOCH_DELTA));
    }
}

TEST(CeremonyClockRules, ServerListAndAddressOrder) {
    const std::vector<std::string> defaults{"a.example:123", "b.example:123"};
    using Servers = std::vector<std::string>;
    // Only the exact word "off" empties the list; in capitals it is taken for a server name.
    EXPECT_EQ(ntp_servers_from("off", defaults), Servers{});
    EXPECT_EQ(ntp_servers_from("OFF", defaults), Servers{"OFF"});
    EXPECT_EQ(ntp_servers_from("127.0.0.1:9", defaults), Servers{"127.0.0.1:9"});
    EXPECT_EQ(ntp_servers_from("", defaults), Servers{""});  // no fall-back to the defaults
    EXPECT_EQ(ntp_servers_from(std::nullopt, defaults), defaults);
    // The byte 0xFF cannot occur in UTF-8, and such a value is treated like an unset variable,
    // unlike an empty one, which is kept.
    EXPECT_EQ(ntp_servers_from(std::string("\xFF:123"), defaults), defaults);
    EXPECT_TRUE(ntp_default_servers().empty());

    const auto v4a = SocketAddr::v4(192, 0, 2, 1, 123), v4b = SocketAddr::v4(192, 0, 2, 2, 123);
    const auto v6a = *sys::parse_socket_addr("[2001:db8::1]:123"),
               v6b = *sys::parse_socket_addr("[2001:db8::2]:123");
    // IPv4 addresses move to the front, and within each family the given order stays.
    EXPECT_EQ(ntp_order_addrs({v6a, v4a, v6b, v4b}), (std::vector<SocketAddr>{v4a, v4b, v6a, v6b}));

    // Texts that do not resolve give no time, at once.
    for (const char* bad : {"", "127.0.0.1", ":123", "127.0.0.1:99999"}) {
        // In turn: nothing, no port, no host, and a port above 65,535.
        EXPECT_EQ(ntp_query_host(bad, 1500ms), std::nullopt) << bad;
    }
}

class CeremonyClockTest : public ::testing::Test {
  protected:
    // Clocks and servers made in a test body refer to these members, which outlive the body
    // because the fixture owns them.
    FakeTime time;
    proto::StringSink log;
};

TEST_F(CeremonyClockTest, AServerAheadOrBehindCorrectsEveryReading) {
    for (std::int64_t skew : {5, -5}) {
        SCOPED_TRACE(skew);
        FakeTimeServer server(ahead_of(time, skew));
        ScopedEnv env("VYN_NTP_SERVER", server.address().c_str());
        // A sink for each pass, so that the second skew is compared with a log that starts empty.
        proto::StringSink lines;
        CeremonyClock clock(sources(time, lines));

        EXPECT_EQ(clock.now(), time.sys() + skew);
        EXPECT_EQ(clock.state(), (NtpClockReading{skew, true}));
        // Both clocks move together and 60 s is far below 900 s, so the stored offset is applied
        // to the new time and the server is not asked again.
        time.advance(60s);
        EXPECT_EQ(clock.now(), time.sys() + skew);
        EXPECT_EQ(server.requests(), 1);
        // One line per refresh, none for readings between refreshes.
        EXPECT_EQ(lines.str(), offset_line(skew));
    }
}

TEST_F(CeremonyClockTest, AServerOnIpv6Loopback) {
    auto v6 = sys::parse_socket_addr("[::1]:0");
    // Held in an optional because the constructor throws where there is no IPv6 loopback, and the
    // test then skips instead of failing. Port 0 lets the system choose a free one.
    std::optional<FakeTimeServer> server;
    try {
        server.emplace(ahead_of(time, 7), *v6);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    CeremonyClock clock(sources(time, log, [&] { return std::vector{server->address()}; }));
    EXPECT_EQ(clock.now(), time.sys() + 7);
}

TEST_F(CeremonyClockTest, NoOffsetWritesNoLine) {
    FakeTimeServer server(ahead_of(time, 0));
    CeremonyClock clock(sources(time, log, [&] { return std::vector{server.address()}; }));
    EXPECT_EQ(clock.now(), time.sys());
    // A zero offset after an answer differs from the zero of an outage by the second value, which
    // is true here.
    EXPECT_EQ(clock.state(), (NtpClockReading{0, true}));
    EXPECT_EQ(log.str(), "");
}

TEST_F(CeremonyClockTest, RepliesThatAreNoAnswer) {
    // Both servers do send something, but neither reply holds a usable time, so the clock must
    // treat them as unreachable: offset 0, the flag false and the loss logged.
    const std::pair<const char*, std::function<std::vector<std::uint8_t>()>> cases[] = {
        {"43 bytes", [this] { return sntp_reply(time.sys() + 5, 43); }},
        {"a time before 1970", [] { return std::vector<std::uint8_t>(48, 0); }},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        FakeTimeServer server(reply);
        proto::StringSink lines;
        CeremonyClock clock(sources(time, lines, [&] { return std::vector{server.address()}; }));
        EXPECT_EQ(clock.now(), time.sys());
        EXPECT_EQ(clock.state(), (NtpClockReading{0, false}));
        EXPECT_EQ(server.requests(), 1);
        EXPECT_EQ(lines.str(), lost_line);
    }
}

TEST_F(CeremonyClockTest, TheFirstServerThatAnswersWins) {
    // The list is tried in order. The entry without a port gives nothing, the 43-byte reply counts
    // as none, the third server answers with 9 s, and so the fourth must see no request.
    FakeTimeServer short_reply([this] { return sntp_reply(time.sys() + 1, 43); });
    FakeTimeServer good(ahead_of(time, 9));
    FakeTimeServer never_asked(ahead_of(time, 11));
    CeremonyClock clock(sources(time, log, [&] {
        return std::vector<std::string>{"127.0.0.1", short_reply.address(), good.address(),
                                        never_asked.address()};
    }));
    EXPECT_EQ(clock.now(), time.sys() + 9);
    EXPECT_EQ(short_reply.requests(), 1);
    EXPECT_EQ(good.requests(), 1);
    EXPECT_EQ(never_asked.requests(), 0);
}

TEST_F(CeremonyClockTest, LossAndReturnAreLoggedOnceEach) {
    FakeTimeServer server(ahead_of(time, 5));
    // An optional lets the test replace the variable midway: emplace ends the old setting before
    // it makes the new one.
    std::optional<ScopedEnv> env;
    env.emplace("VYN_NTP_SERVER", "off");
    CeremonyClock clock(sources(time, log));

    EXPECT_EQ(clock.now(), time.sys());
    EXPECT_EQ(clock.state(), (NtpClockReading{0, false}));
    time.advance(900s);  // due again, still off: no second line
    EXPECT_EQ(clock.now(), time.sys());
    EXPECT_EQ(log.str(), lost_line);

    env.emplace("VYN_NTP_SERVER", server.address().c_str());  // read afresh at the next query
    // Makes a query due without moving the clocks. It must not forget the outage, or the return
    // line expected below would not be written.
    clock.reset();
    EXPECT_EQ(clock.now(), time.sys() + 5);
    EXPECT_EQ(log.str(), std::string(lost_line) + std::string(regained_line) + offset_line(5));

    // The switch off answers nothing, whatever the variable names; the
    // offset falls back to 0.
    clock.set_enabled(false);
    clock.reset();
    EXPECT_EQ(clock.state(), (NtpClockReading{0, false}));
    // Still the one request from before the switch: a disabled clock does not contact the server
    // even after a reset.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(log.str(),
              std::string(lost_line) + std::string(regained_line) + offset_line(5) + std::string(lost_line));
}

TEST_F(CeremonyClockTest, RefreshAfter900SecondsOrAStepOfTheSystemClock) {
    FakeTimeServer server(ahead_of(time, 5));
    CeremonyClock clock(sources(time, log, [&] { return std::vector{server.address()}; }));
    clock.now();
    ASSERT_EQ(server.requests(), 1);

    // 899 s after the first query nothing is due; the further second makes 900 and brings the
    // second request.
    time.advance(899s);
    clock.now();
    EXPECT_EQ(server.requests(), 1);
    time.advance(1s);
    clock.now();
    EXPECT_EQ(server.requests(), 2);

    // The system clock is now 2 s ahead of the monotonic one, which is tolerated. The gap is
    // measured from the last query, so one more second makes 3 and triggers a refresh.
    time.step_system(2s);
    clock.now();
    EXPECT_EQ(server.requests(), 2);
    time.step_system(1s);  // 3 s apart from the last query now
    EXPECT_EQ(clock.now(), time.sys() + 5);
    EXPECT_EQ(server.requests(), 3);

    // The refresh above took new stamps, so this step back counts as 3 s from there and is due by
    // itself.
    time.step_system(-3s);
    clock.now();
    EXPECT_EQ(server.requests(), 4);

    clock.reset();
    clock.now();
    EXPECT_EQ(server.requests(), 5);
}

TEST_F(CeremonyClockTest, ANegativeOffsetSaturatesAtZero) {
    // With the system at 100 and the server at 0 the offset is -100. After the step back the sum
    // is 98 - 100 = -2, which must read as 0 and not wrap to a huge unsigned number.
    time.sys_secs = 100;
    FakeTimeServer server([] { return sntp_reply(0); });
    CeremonyClock clock(sources(time, log, [&] { return std::vector{server.address()}; }));
    EXPECT_EQ(clock.now(), 0u);
    EXPECT_EQ(clock.update(), -100);
    time.step_system(-2s);  // within the tolerance: no new query
    EXPECT_EQ(clock.now(), 0u);
    EXPECT_EQ(server.requests(), 1);
}

// A reading that queries must not hold its caller: the async form returns at
// once and completes when the (held) server finally answers.
TEST_F(CeremonyClockTest, TheAsyncReadingDoesNotHoldItsCaller) {
    // Holds back the server's answer until the test releases it, so the state while a query is
    // under way can be looked at.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakeTimeServer server([&] {
        released.wait_for(3s);  // a blocked reader times out long before
        return sntp_reply(time.sys() + 5);
    });
    CeremonyClock clock(sources(time, log, [&] { return std::vector{server.address()}; }));

    std::promise<std::uint64_t> reading;
    clock.now_async([&](std::uint64_t secs) { reading.set_value(secs); });
    auto result = reading.get_future();
    // Once the request has arrived the query is surely running, and the empty result below shows
    // that the call came back without waiting for it.
    ASSERT_TRUE(test_support::eventually([&] { return server.requests() == 1; }));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(result.get(), time.sys() + 5);

    std::promise<NtpClockReading> state;
    clock.state_async([&](NtpClockReading r) { state.set_value(r); });
    EXPECT_EQ(state.get_future().get(), (NtpClockReading{5, true}));
}

// On a one-thread Asio runtime the awaited reading leaves the thread free:
// only another task on that same thread lets the server answer, so a reading
// that blocked the thread would time out and come back uncorrected.
TEST_F(CeremonyClockTest, AnAwaitedReadingLeavesTheRuntimeThreadFree) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakeTimeServer server([&] {
        released.wait_for(3s);  // a blocked reader times out long before
        return sntp_reply(time.sys() + 5);
    });
    CeremonyClock clock(sources(time, log, [&] { return std::vector{server.address()}; }));

    // Nothing runs until io.run() below, which uses this test's own thread for both tasks and
    // returns when both have ended.
    asio::io_context io;
    std::optional<std::uint64_t> now;
    std::optional<NtpClockReading> state;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            now = co_await async_ceremony_clock_now(clock, asio::use_awaitable);
            state = co_await async_ntp_clock_state(clock, asio::use_awaitable);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Polls with a timer rather than a sleep, because a sleep would block the one thread
            // that both tasks share.
            while (server.requests() == 0) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            release.set_value();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(now, time.sys() + 5);
    EXPECT_EQ(state, (NtpClockReading{5, true}));
}

// The process's own clock, as the daemon and the command line read it: with
// VYN_NTP_SERVER=off it is the raw system clock.
TEST(ProcessCeremonyClock, OffReadsTheRawSystemClock) {
    ScopedEnv env("VYN_NTP_SERVER", "off");
    // The process clock is shared by the whole program, so an offset from an earlier reading could
    // still be fresh; the reset makes the next reading obey the variable.
    ntp_reset();
    // Real time goes on during the test, so the reading is bracketed by two raw ones instead of
    // compared with a single value.
    const std::uint64_t before = system_unix_secs();
    const std::uint64_t now = ceremony_clock_now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, system_unix_secs());
    EXPECT_EQ(ntp_clock_state(), (NtpClockReading{0, false}));
    EXPECT_EQ(ntp_clock_update(), 0);
}

}  // namespace
}  // namespace vyn::net
