// The drive hub served on a scratch socket, driven through its clients and,
// where a client cannot say it, through raw frames.
#include "vyn/hubs/drivehub/drive_hub.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "vyn/hubs/hubwire/hub_record.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::hubs::drive_hub_test {

using namespace std::chrono_literals;

class DriveHubServed : public ::testing::Test {
  protected:
    DriveHubServed() {
        socket = (dir / "drive.sock").string();
        auto made = wire::transport_listen(socket);
        EXPECT_TRUE(made.has_value());
        listener.emplace(std::move(*made));
        DriveHubRoutes routes;
        routes.emit = [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        };
        server = std::thread([this, routes] { drive_hub_accept_loop(*listener, hub, routes); });
    }
    ~DriveHubServed() override {
        listener->shutdown();
        server.join();
    }

    wire::Stream raw(wire::Role role = wire::Role::Brain) {
        auto conn = wire::transport_connect(socket);
        EXPECT_TRUE(conn.has_value());
        EXPECT_TRUE(wire::send_hello(*conn, role).has_value());
        return std::move(*conn);
    }
    static void send(const wire::Stream& conn, std::string kind, proto::Json payload) {
        ASSERT_TRUE(wire::write_frame(conn, wire::envelope_new(std::move(kind), std::move(payload))).has_value());
    }
    // True when the hub closed the connection without a reply.
    static bool closed_unanswered(const wire::Stream& conn) {
        auto reply = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
        return !reply && reply.error().kind != wire::IoError::Kind::TimedOut;
    }
    DriveResult take(std::string_view shell, std::string_view token) {
        auto taken = drive_take(socket, "bob", shell, token);
        EXPECT_TRUE(taken.has_value()) << taken.error();
        return taken.value_or(DriveResult{});
    }

    testing::ScratchDir dir;
    std::string socket;
    std::shared_ptr<DriveHub> hub = drive_hub_new();
    std::optional<wire::Listener> listener;
    std::thread server;
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(DriveHubServed, EachKindIsHandedOverOnceAndTheLatestWriteWins) {
    ASSERT_TRUE(drive_write(socket, "bob", "s1", "t1", "first"));
    ASSERT_TRUE(drive_write(socket, "bob", "s1", "t1", "second"));
    ASSERT_TRUE(drive_activity_write(socket, "bob", "s1", "t1", "busy"));
    ASSERT_TRUE(drive_attach_write(socket, "bob", "s1", "t1", "viewer"));
    // Another shell of the same owner shares nothing.
    ASSERT_TRUE(drive_activity_write(socket, "bob", "s2", "t1", "idle"));

    EXPECT_EQ(take("s1", "t1"), (DriveResult{"second", "busy", "viewer"}));
    EXPECT_EQ(take("s1", "t1"), DriveResult{});
    EXPECT_EQ(take("s2", "t1"), (DriveResult{std::nullopt, "idle", std::nullopt}));
}

TEST_F(DriveHubServed, AFrameWrittenUnderAnotherTokenIsDiscardedNotReplayed) {
    ASSERT_TRUE(drive_write(socket, "bob", "s1", "old-link", "stale"));
    EXPECT_EQ(take("s1", "new-link"), DriveResult{});
    EXPECT_EQ(take("s1", "old-link"), DriveResult{});

    ASSERT_TRUE(drive_write(socket, "bob", "s1", "t1", "x"));
    ASSERT_TRUE(drive_attach_write(socket, "bob", "s1", "t1", "y"));
    ASSERT_TRUE(drive_clear(socket, "bob", "s1"));
    EXPECT_EQ(take("s1", "t1"), DriveResult{});
}

TEST_F(DriveHubServed, TheEmptyResultIsAnEmptyObjectAndPositionalRequestsAreRead) {
    auto conn = raw();
    send(conn, "drive_write", proto::Json::array({"bob", "s1", "t1", "by-position"}));
    send(conn, "drive_take", proto::Json::array({"bob", "s1", "t1"}));
    auto first = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "drive_result");
    EXPECT_EQ(first->payload, proto::Json({{"frame", "by-position"}}));
    send(conn, "drive_take", proto::Json::array({"bob", "s1", "t1"}));
    auto second = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload.dump(), "{}");
}

TEST_F(DriveHubServed, AnUnknownOpIsReportedAndHungUpWhileEarlierRequestsKeepTheirEffect) {
    auto conn = raw();
    send(conn, "drive_write", {{"owner", "bob"}, {"shell_id", "s1"}, {"token", "t"}, {"frame", "kept"}});
    send(conn, "drive_peek\nx", {{"owner", "bob"}});
    EXPECT_TRUE(closed_unanswered(conn));
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("DRIVE_UNKNOWN_OP:drive_peek\nx: this daemon serves no such drive-control op"))
            << lines[0];
    }
    EXPECT_EQ(take("s1", "t"), (DriveResult{"kept", std::nullopt, std::nullopt}));
}

TEST_F(DriveHubServed, BadHellosAndBadPayloadsCloseTheConnectionAndStoreNothing) {
    {
        auto conn = raw(wire::Role::Broker);
        // The hub may close on the hello before this frame is written: a
        // refused write is that same close, which the read below sees.
        (void)wire::write_frame(conn, wire::envelope_new("drive_write", {{"owner", "bob"},
                                                                         {"shell_id", "s1"},
                                                                         {"token", "t"},
                                                                         {"frame", "no"}}));
        EXPECT_TRUE(closed_unanswered(conn));
    }
    struct Case {
        std::string kind;
        proto::Json payload;
    };
    const std::vector<Case> cases{
        {"drive_take", {{"owner", "bob"}, {"shell_id", "s1"}}},                          // no token
        {"drive_write", proto::Json::array({"bob", "s1", "t"})},                          // short array
        {"activity_write", {{"owner", "bob"}, {"shell_id", 7}, {"token", "t"}, {"frame", "f"}}},  // wrong type
        {"drive_clear", "bob/s1"},                                                        // not a record
    };
    for (const auto& c : cases) {
        auto conn = raw();
        send(conn, c.kind, c.payload);
        EXPECT_TRUE(closed_unanswered(conn)) << c.kind << " " << c.payload.dump();
    }
    EXPECT_EQ(take("s1", "t"), DriveResult{});
}

TEST_F(DriveHubServed, ConnectionsPastTheBoundAreClosedAndTheHubServesAgainOnceOneEnds) {
    std::vector<wire::Stream> held;
    for (std::size_t i = 0; i < proto::limits::hub_connections; ++i) held.push_back(raw());
    // Every held connection has been taken in before the next one is tried.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (hub->connections.load() < proto::limits::hub_connections && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hub->connections.load(), proto::limits::hub_connections);

    auto refused = drive_take(socket, "bob", "s1", "t");
    EXPECT_FALSE(refused.has_value());

    held.pop_back();
    until = std::chrono::steady_clock::now() + 10s;
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < until) {
        ok = drive_take(socket, "bob", "s1", "t").has_value();
        if (!ok) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ok);
}

TEST(DriveHubClient, AClientWithNoHubFailsToConnect) {
    testing::ScratchDir dir;
    const auto socket = (dir / "none.sock").string();
    EXPECT_FALSE(drive_write(socket, "bob", "s1", "t", "f"));
    EXPECT_FALSE(drive_take(socket, "bob", "s1", "t"));
    EXPECT_FALSE(drive_clear(socket, "bob", "s1"));
}

// Whatever JSON a peer hands in, the record reader answers with a value or an
// error: it never throws, and an array shorter than the record is refused
// with the record's name and size.
TEST(HubRecordProperty, AnyPayloadReadsAsAValueOrAnErrorAndShortArraysNameTheirRecord) {
    std::mt19937 rng(20261218);
    auto random_value = [&](auto& self, int depth) -> proto::Json {
        switch (rng() % (depth > 2 ? 5 : 7)) {
            case 0: return nullptr;
            case 1: return static_cast<std::int64_t>(rng()) - (1ll << 31);
            case 2: return std::string(rng() % 5, 'a' + static_cast<char>(rng() % 3));
            case 3: return (rng() % 2) == 0;
            case 4: return static_cast<std::uint64_t>(rng()) << 32;
            case 5: {
                auto a = proto::Json::array();
                for (unsigned i = rng() % 6; i > 0; --i) a.push_back(self(self, depth + 1));
                return a;
            }
            default: {
                auto o = proto::Json::object();
                static const char* keys[] = {"owner", "shell_id", "token", "frame", "stream_id", "finish", "x"};
                for (unsigned i = rng() % 6; i > 0; --i) o[keys[rng() % 7]] = self(self, depth + 1);
                return o;
            }
        }
    };
    for (int round = 0; round < 5'000; ++round) {
        const auto payload = random_value(random_value, 0);
        auto record = HubRecord::open(payload, "DriveWriteReq", 4, 4);
        if (payload.is_array() && payload.size() < 4) {
            ASSERT_FALSE(record);
            EXPECT_NE(record.error().find("struct DriveWriteReq with 4 elements"), std::string::npos);
        }
        if (!record) continue;
        for (std::size_t i = 0; i < 5; ++i) {
            (void)record->text(i, "owner");
            (void)record->number(i, "stream_id");
            (void)record->text_opt(i, "frame");
            (void)record->flag_opt(i, "finish");
        }
    }
}

}  // namespace vyn::hubs::drive_hub_test
