#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "captured_lines.hpp"
#include "vyn/broker/broker_conn.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"

namespace vyn::broker {
namespace {

using testing::connected_pair;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempRuntime;
using namespace std::chrono_literals;

class FakeClock final : public ConnClock {
  public:
    std::uint64_t wall_ms() const override { return wall.load(); }
    std::uint64_t mono_ms() const override { return mono.load(); }
    std::atomic<std::uint64_t> wall{1'700'000'000'000}, mono{0};
};

using Lines = testing::CapturedLines;

Envelope big_frame(std::size_t bytes) {
    return envelope_new("output", Json{{"data_b64", std::string(bytes, 'A')}});
}

// Reads until end of stream; false if the deadline came first.
bool drains_to_eof(const Stream& s, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<std::byte> buf(1 << 16);
    for (;;) {
        auto n = s.socket().read_some(buf, deadline);
        if (!n) return false;
        if (*n == 0) return true;
    }
}

TEST(BrokerConn, WriteToAClientThatNeverReadsOverrunsItsBoundAndPoisons) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto [recv, send] = split(std::move(server));
    FakeClock clock;
    ConnLifecycleStats stats(clock);
    Lines lines;
    auto conn = conn_open(std::move(send), {200ms, &stats, lines.sink()});
    conn_append_label(*conn, "role=brain");

    std::expected<CheckoutResult, IoError> result;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        result = conn_checkout(*conn, big_frame(1 << 20));
        if (!result) break;
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(result.error().text(), "broker conn write exceeded its bound (conn poisoned + aborted)");
    EXPECT_LT(took, 5s);

    auto poisoned = lines.starting("CONN_WRITE_POISONED: ");
    ASSERT_EQ(poisoned.size(), 1u);
    EXPECT_THAT(poisoned[0],
                StartsWith(fmt::format("CONN_WRITE_POISONED: conn={} role=brain wall_ms=", conn->id())));
    EXPECT_THAT(
        poisoned[0],
        HasSubstr(" \u2014 physical broker conn retired: a write exceeded its 200ms bound; in-flight "
                  "I/O aborted, conn never reused [REQ-HAZARD-SHAREDSEND-NO-BLOCKING-WRITE-UNDER-LOCK]"));
    EXPECT_THAT(poisoned[0], HasSubstr("first_write_wall_ms=1700000000000 first_write_mono_ms=0"));
    EXPECT_TRUE(lines.starting("CONN_WRITE_RETIRED").empty());

    // The client sees its connection end.
    EXPECT_TRUE(drains_to_eof(client, 5s));

    // Every later write fails at once.
    auto t0 = std::chrono::steady_clock::now();
    auto later = conn_checkout(*conn, envelope_new("x"));
    // At once: not after another 200 ms write bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, IoError::Kind::BrokenPipe);
    EXPECT_EQ(later.error().text(), "broker conn poisoned (bounded write retired the physical connection)");
    EXPECT_EQ(lines.starting("CONN_WRITE_POISONED").size(), 1u);
    EXPECT_TRUE(conn->retired());

    conn_release(*conn);
    auto closes = lines.starting("CONN_LIFECYCLE: ");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_THAT(
        closes[0],
        HasSubstr(" event=transport-close poisoned=true timed_out=true [REQ-CONN-POISON-ATTRIBUTION]"));
}

std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// Writes the socket takes at once cost no thread; the first one that has to
// wait brings the watchdog, which still cuts it off at the bound.
TEST(BrokerConn, TheWatchdogComesWithTheFirstWriteThatWaits) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto [recv, send] = split(std::move(server));
    Lines lines;
    const auto before = threads_named("conn-watchdog");
    auto conn = conn_open(std::move(send), {200ms, nullptr, lines.sink()});
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(conn_checkout(*conn, envelope_new("small")), CheckoutResult::Sent);
    EXPECT_EQ(threads_named("conn-watchdog"), before);

    auto stuck = conn_checkout(*conn, big_frame(8 << 20));
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(threads_named("conn-watchdog"), before + 1);
    EXPECT_EQ(lines.starting("CONN_WRITE_POISONED").size(), 1u);
    conn_release(*conn);
    EXPECT_EQ(threads_named("conn-watchdog"), before);
}

TEST(BrokerConn, WaiterPastTheBoundPoisonsAndTheStuckWriterFailsToo) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto [recv, send] = split(std::move(server));
    Lines lines;
    auto conn = conn_open(std::move(send), {300ms, nullptr, lines.sink()});
    std::promise<void> writing;
    auto stuck = std::async(std::launch::async, [&] {
        return conn->checkout(big_frame(8 << 20), [&] {
            writing.set_value();  // the gate is ours; the write follows at once
            return true;
        });
    });
    writing.get_future().wait();
    std::this_thread::sleep_for(20ms);
    // Waiting past the bound fails; whether the waiter's own deadline or the
    // watchdog's poisoning of the stuck write comes first, nothing is written.
    auto waiter = conn->checkout(envelope_new("small"));
    ASSERT_FALSE(waiter.has_value());
    EXPECT_TRUE(waiter.error().kind == IoError::Kind::TimedOut ||
                waiter.error().kind == IoError::Kind::BrokenPipe);
    auto first = stuck.get();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(lines.starting("CONN_WRITE_POISONED").size(), 1u);
}

TEST(BrokerConn, AWriteThatMayNotWaitGoesOnlyWhenNothingHoldsItBack) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto [recv, send] = split(std::move(server));
    Lines lines;
    auto conn = conn_open(std::move(send), {60s, nullptr, lines.sink()});
    const auto next_kind = [&] {
        auto frame = read_frame(client, std::chrono::steady_clock::now() + 5s);
        return frame ? frame->kind : "error: " + frame.error().text();
    };
    auto free = conn->checkout_now(envelope_new("free"));
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(*free, CheckoutResult::Sent);
    EXPECT_EQ(next_kind(), "free");

    // Another writer has the gate: nothing is written, nothing waits.
    std::promise<void> holding, go;
    auto held = go.get_future().share();
    auto holder = std::async(std::launch::async, [&] {
        return conn->checkout(envelope_new("held"), [&] {
            holding.set_value();
            held.wait();
            return true;
        });
    });
    holding.get_future().wait();
    auto busy = conn->checkout_now(envelope_new("not written"));
    go.set_value();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(*busy, CheckoutResult::Busy);
    ASSERT_TRUE(holder.get().has_value());
    EXPECT_EQ(next_kind(), "held");

    // A client that stops reading fills the socket: the writes stop short of a wait.
    int sent = 0;
    for (; sent < 1000; ++sent) {
        auto now = conn->checkout_now(big_frame(1 << 16));
        ASSERT_TRUE(now.has_value()) << now.error().text();
        if (*now == CheckoutResult::Busy) break;
    }
    ASSERT_LT(sent, 1000);
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ(next_kind(), "output");
    auto again = conn->checkout_now(envelope_new("after"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, CheckoutResult::Sent);
    EXPECT_EQ(next_kind(), "after");
    EXPECT_FALSE(conn->poisoned());
}

TEST(BrokerConn, ConcurrentWritersNeverInterleaveFrames) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto [recv, send] = split(std::move(server));
    Lines lines;
    auto conn = conn_open(std::move(send), {60s, nullptr, lines.sink()});
    constexpr int writers = 8, per_writer = 12;
    std::atomic<int> parsed{0};
    std::thread reader([&] {
        for (int i = 0; i < writers * per_writer; ++i) {
            auto frame = read_frame(client);
            ASSERT_TRUE(frame.has_value()) << frame.error().text();
            ASSERT_EQ(frame->kind, "output");
            auto w = frame->payload["writer"].get<int>();
            ASSERT_EQ(frame->payload["data_b64"].get_ref<const std::string&>(),
                      std::string(200'000 + w, 'a' + w));
            ++parsed;
        }
    });
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w)
        pool.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i)
                EXPECT_TRUE(
                    conn
                        ->checkout(envelope_new(
                            "output", Json{{"writer", w}, {"data_b64", std::string(200'000 + w, 'a' + w)}}))
                        .has_value());
        });
    for (auto& t : pool)
        t.join();
    reader.join();
    EXPECT_EQ(parsed.load(), writers * per_writer);
    EXPECT_TRUE(lines.starting("CONN_WRITE").empty());
}

TEST(BrokerConn, FailedStillWantedTestWritesNothing) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto [recv, send] = split(std::move(server));
    FakeClock clock;
    ConnLifecycleStats stats(clock);
    auto conn = conn_open(std::move(send), {30s, &stats, [](std::string_view) {}});
    auto skipped = conn->checkout(envelope_new("output", 1), [] { return false; });
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(*skipped, CheckoutResult::Skipped);
    EXPECT_THAT(conn_describe(*conn), HasSubstr("first_write=none"));
    ASSERT_EQ(conn->checkout(envelope_new("output", 2), [] { return true; }), CheckoutResult::Sent);
    ASSERT_EQ(conn->checkout(envelope_new("output", 3)), CheckoutResult::Sent);
    EXPECT_EQ(read_frame(client)->payload, Json(2));
    EXPECT_EQ(read_frame(client)->payload, Json(3));
}

TEST(BrokerConn, OrganicFailureRetiresWithTheErrorKind) {
    TempRuntime rt;
    struct Case {
        bool close_client;
        std::size_t frame_bytes;
        std::string detail;
    } cases[] = {
        {true, 10, "organic write failure (BrokenPipe: Broken pipe)"},
        {false, 17 << 20, "organic write failure (InvalidData: frame too large: "},
    };
    for (const auto& c : cases) {
        auto [client, server] = connected_pair();
        auto [recv, send] = split(std::move(server));
        Lines lines;
        auto conn = conn_open(std::move(send),
                              {60s, nullptr, lines.sink()});  // serialising 17 MiB is slow under sanitizers
        if (c.close_client) {
            Stream gone = std::move(client);
        }
        auto got = conn->checkout(big_frame(c.frame_bytes));
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().kind, IoError::Kind::TimedOut);
        auto retired = lines.starting("CONN_WRITE_RETIRED: ");
        ASSERT_EQ(retired.size(), 1u);
        EXPECT_THAT(retired[0], HasSubstr(c.detail));
        EXPECT_THAT(
            retired[0],
            HasSubstr("physical broker conn poisoned + retired, never reused (same retire behavior as "
                      "POISONED \u2014 only the failure class differs) [REQ-CONN-POISON-DIAL-SCOPE]"));
        EXPECT_EQ(conn->checkout(envelope_new("x")).error().text(),
                  "broker conn poisoned (bounded write retired the physical connection)");
        conn->release();
        EXPECT_THAT(lines.starting("CONN_LIFECYCLE: ").at(0), HasSubstr("poisoned=true timed_out=false"));
    }
}

TEST(BrokerConn, LabelStopsAt240BytesWithAnEllipsis) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto [recv, send] = split(std::move(server));
    FakeClock clock;
    ConnLifecycleStats stats(clock);
    auto conn = conn_open(std::move(send), {30s, &stats, [](std::string_view) {}});
    EXPECT_EQ(conn_describe(*conn),
              fmt::format("conn={} role=unattributed wall_ms=1700000000000 mono_ms=0 first_write=none",
                          conn->id()));

    auto label_of = [](const BrokerConn& c) {
        auto d = c.describe();
        auto from = d.find(' ') + 1;
        return d.substr(from, d.find(" wall_ms=") - from);
    };
    struct Case {
        std::size_t before;
        std::string after;
    } cases[] = {
        {235, std::string(235, 'x') + " abcd"},
        {236, std::string(236, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        auto [cl, sv] = connected_pair();
        auto [r, s] = split(std::move(sv));
        auto labelled = conn_open(std::move(s), {30s, &stats, [](std::string_view) {}});
        conn_append_label(*labelled, std::string(c.before, 'x'));
        conn_append_label(*labelled, "abcd");
        EXPECT_EQ(label_of(*labelled), c.after);
        conn_append_label(*labelled, "z");
        if (c.before == 236) {
            EXPECT_EQ(label_of(*labelled), c.after);  // never grows past the ellipsis
        }
    }
}

TEST(BrokerConn, LifecycleLinesAndTheMinuteSummary) {
    TempRuntime rt;
    FakeClock clock;
    clock.mono = 1000;
    ConnLifecycleStats stats(clock);
    Lines lines;
    auto [client, server] = connected_pair();
    auto [recv, send] = split(std::move(server));
    auto conn = conn_open(std::move(send), {30s, &stats, lines.sink()});
    conn_append_label(*conn, "role=brain");
    conn_append_label(*conn, "viewer session=3 endpoint=alpha vid=1");
    conn_lifecycle_event(*conn, "viewer-attach", "");
    conn_lifecycle_event(*conn, "writer-exit", "role=viewer session=3");
    EXPECT_EQ(
        lines.lines.at(0),
        fmt::format(
            "CONN_LIFECYCLE: conn={} role=brain viewer session=3 endpoint=alpha vid=1 wall_ms=1700000000000 "
            "mono_ms=1000 first_write=none event=viewer-attach [REQ-CONN-POISON-ATTRIBUTION]",
            conn->id()));
    EXPECT_THAT(lines.lines.at(1),
                HasSubstr(" event=writer-exit role=viewer session=3 [REQ-CONN-POISON-ATTRIBUTION]"));

    clock.mono = 30'000;
    clock.wall = 1'700'000'029'000;
    ASSERT_TRUE(conn->checkout(envelope_new("x")).has_value());  // a start, inside the window
    ASSERT_TRUE(conn->checkout(envelope_new("y")).has_value());  // not a second start
    EXPECT_TRUE(lines.starting("CONN_LIFECYCLE_SUMMARY").empty());
    EXPECT_THAT(conn->describe(), HasSubstr("first_write_wall_ms=1700000029000 first_write_mono_ms=30000"));

    clock.mono = 61'000;  // 60 s after the window began at 1000
    clock.wall = 1'700'000'060'000;
    conn_release(*conn);  // a close: the window has run out
    auto summary = lines.starting("CONN_LIFECYCLE_SUMMARY");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(
        summary[0],
        "CONN_LIFECYCLE_SUMMARY: scope=broker-ipc wall_ms=1700000060000 mono_ms=61000 interval_ms=60000 "
        "starts=1 closes=1 [REQ-CONN-HEALTHY-LIFECYCLE-BOUNDED]");
    // A new window began: the next close writes nothing.
    conn_lifecycle_summary(stats, LifecycleMark::Close, lines.sink());
    EXPECT_EQ(lines.starting("CONN_LIFECYCLE_SUMMARY").size(), 1u);
}

TEST(BrokerConn, WriteDeadlineComesFromTheEnvironment) {
    struct Case {
        const char* value;
        long long ms;
    } cases[] = {{nullptr, 15000}, {"200", 200}, {"0", 0},      {"abc", 15000},
                 {"-5", 15000},    {"", 15000},  {"12x", 15000}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("VYN_BRAIN_WRITE_DEADLINE_MS", c.value, 1);
        else
            unsetenv("VYN_BRAIN_WRITE_DEADLINE_MS");
        EXPECT_EQ(brain_write_deadline().count(), c.ms) << (c.value ? c.value : "unset");
    }
    unsetenv("VYN_BRAIN_WRITE_DEADLINE_MS");
}

}  // namespace
}  // namespace vyn::broker
