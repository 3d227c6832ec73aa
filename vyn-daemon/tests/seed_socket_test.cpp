// The seed socket end to end over a real local socket: the seed map's put and
// take, what a bad client gets, the stop request and the client's stop
// barrier against a daemon that stops, one that keeps answering and one that
// hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "vyn/daemon/seed_socket.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/sys/unix_socket.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"

namespace vyn::daemon {
namespace {

using testing::TempRuntime;
using namespace std::chrono_literals;

constexpr std::string_view seed_name = "vyn-daemon-seed-0123456789abcdef.sock";

// A daemon's seed server on its own thread; the test ends it with "stop".
class RunningSeedServer {
  public:
    explicit RunningSeedServer(SeedServeOptions options = {}) : map_(seed_map_new()) {
        served_ =
            std::async(std::launch::async, [this, options] { return seed_serve(seed_name, map_, options); });
        for (int i = 0; i < 500 && !seed_ping(seed_name); ++i)
            std::this_thread::sleep_for(2ms);
    }
    ~RunningSeedServer() {
        if (served_.valid()) {
            (void)seed_stop(seed_name);
            (void)served_.get();
        }
    }
    std::future<std::expected<void, IoError>>& served() { return served_; }
    SeedMap& map() { return *map_; }

  private:
    std::shared_ptr<SeedMap> map_;
    std::future<std::expected<void, IoError>> served_;
};

Seed seed(std::uint32_t pid, std::string session, std::optional<std::string> cwd = std::nullopt) {
    return Seed{pid, std::move(session), std::move(cwd), "2026-12-16T23:00:00Z"};
}

TEST(SeedSocket, PutAndTakeHandEachSeedOutOnce) {
    TempRuntime rt;
    RunningSeedServer server;
    ASSERT_TRUE(seed_put_call(seed_name, seed(41, "first", "/w")));
    ASSERT_TRUE(seed_put_call(seed_name, seed(41, "second")));  // replaces the first
    auto taken = seed_take_call(seed_name, 41);
    ASSERT_TRUE(taken) << taken.error().text();
    ASSERT_TRUE(taken->has_value());
    EXPECT_EQ(**taken, seed(41, "second"));
    auto again = seed_take_call(seed_name, 41);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

TEST(SeedSocket, RepliesOnTheWire) {
    TempRuntime rt;
    RunningSeedServer server;
    auto stream = seed_connect(seed_name);
    ASSERT_TRUE(stream);
    // A put echoes the stored seed; an absent cwd is left out.
    ASSERT_TRUE(write_frame(*stream, envelope_new("seed_put", encode_record(seed(7, "s")))));
    auto put = read_frame(*stream);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->kind, "seed_result");
    EXPECT_EQ(put->payload.dump(),
              R"({"seed":{"created":"2026-12-16T23:00:00Z","parent_pid":7,"session_id":"s"}})");
    // A take that finds nothing answers the empty object.
    ASSERT_TRUE(write_frame(*stream, envelope_new("seed_take", Json{{"parent_pid", 8}})));
    auto none = read_frame(*stream);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->payload, Json::object());
    // An unknown kind is ignored and the connection keeps serving.
    ASSERT_TRUE(write_frame(*stream, envelope_new("frobnicate")));
    ASSERT_TRUE(write_frame(*stream, envelope_new("ping")));
    auto pong = read_frame(*stream, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, "pong");
}

// Only a ping that asks for an op number takes one: the liveness probes that
// every command sends must not use the counter up. A daemon without a dealer
// (or with none to give) answers the asking ping without a number, as an
// older daemon does, and so does one the asker reaches with a plain pong.
TEST(SeedSocket, APingThatAsksForAnOpNumberGetsTheDealtOneAndAPlainPingTakesNone) {
    TempRuntime rt;
    {
        std::atomic<std::uint64_t> dealt{0};
        SeedServeOptions options;
        options.cli_op = [&dealt]() -> std::optional<std::uint64_t> { return ++dealt; };
        RunningSeedServer server(std::move(options));
        const auto before = dealt.load();  // the server's start-up pings asked for none
        EXPECT_EQ(before, 0u);
        auto first = seed_ping_cli_op(seed_name);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(*first, 1u);
        ASSERT_TRUE(seed_ping(seed_name));
        ASSERT_TRUE(seed_ping_bounded(seed_name, 2s));
        auto second = seed_ping_cli_op_bounded(seed_name, 2s);
        ASSERT_TRUE(second) << second.error().text();
        EXPECT_EQ(*second, 2u);
        EXPECT_EQ(dealt.load(), 2u);
    }
    for (bool with_dealer : {false, true}) {
        SeedServeOptions options;
        if (with_dealer) options.cli_op = [] { return std::optional<std::uint64_t>(); };
        RunningSeedServer server(std::move(options));
        auto none = seed_ping_cli_op(seed_name);
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_FALSE(none->has_value());
    }
}

TEST(SeedSocket, BadRequestsCloseTheConnectionWithoutAReply) {
    TempRuntime rt;
    RunningSeedServer server;
    ASSERT_TRUE(seed_put_call(seed_name, seed(9, "kept")));

    auto take_without_key = seed_connect(seed_name);
    ASSERT_TRUE(take_without_key);
    ASSERT_TRUE(write_frame(*take_without_key, envelope_new("seed_take", Json{{"pid", 9}})));
    auto closed = read_frame(*take_without_key, std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, IoError::Kind::UnexpectedEof);

    for (auto role : {std::optional<Role>(Role::Broker), std::optional<Role>()}) {
        auto stream = transport_connect(seed_name);
        ASSERT_TRUE(stream);
        if (role) {
            ASSERT_TRUE(send_hello(*stream, *role));
        }
        // After a refused hello the server may have closed already: the write
        // can fail, and either way no reply comes.
        (void)write_frame(*stream, envelope_new("ping"));
        auto reply = read_frame(*stream, std::chrono::steady_clock::now() + 2s);
        EXPECT_FALSE(reply) << "a client without the brain hello got " << reply->kind;
    }
    // The map is as it was.
    auto taken = seed_take_call(seed_name, 9);
    ASSERT_TRUE(taken && taken->has_value());
    EXPECT_EQ((*taken)->session_id, "kept");
}

TEST(SeedSocket, ServeRequestsAreAnsweredEvenWithoutAServeHost) {
    TempRuntime rt;
    RunningSeedServer server;
    auto stream = seed_connect(seed_name);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_frame(*stream, envelope_new("serve_request", Json{{"op", "list"}})));
    auto reply = read_frame(*stream, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, "serve_result");
    EXPECT_EQ(reply->payload["outcome"], "refused");
}

TEST(SeedSocket, StopEndsTheServerAndPassesTheBarrierAtOnce) {
    TempRuntime rt;
    RunningSeedServer server;
    // A connection opened before the stop keeps being served afterwards.
    auto earlier = seed_connect(seed_name);
    ASSERT_TRUE(earlier);

    auto started = std::chrono::steady_clock::now();
    auto stopped = seed_stop(seed_name);
    ASSERT_TRUE(stopped) << stopped.error().text();
    // The name went away with the server: the barrier needs no time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_EQ(server.served().wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(server.served().get());
    EXPECT_FALSE(seed_ping(seed_name));

    ASSERT_TRUE(write_frame(*earlier, envelope_new("ping")));
    auto pong = read_frame(*earlier, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, "pong");
}

// Before the seed socket goes, the daemon closes what it must (the broker's
// socket): a stop client that saw the seed socket go sees that done too.
TEST(SeedSocket, StopRunsTheClosingStepWhileTheSeedSocketStillStands) {
    TempRuntime rt;
    auto seed_path = sys::socket_path(seed_name).value();
    std::atomic<int> ran{0};
    std::atomic<bool> socket_stood{false};
    SeedServeOptions options;
    options.before_close = [&] {
        socket_stood.store(std::filesystem::exists(seed_path));
        ran.fetch_add(1);
    };
    RunningSeedServer server(std::move(options));
    EXPECT_EQ(ran.load(), 0);
    ASSERT_TRUE(seed_stop(seed_name));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(socket_stood.load());
    EXPECT_FALSE(std::filesystem::exists(seed_path));
}

// Whole, so only the depth can refuse it: 50,000 levels in the payload.
std::string hostile_frame(std::string_view open, std::string_view close, std::string_view kind) {
    std::string body = R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":)";
    for (int i = 0; i < 50'000; ++i)
        body += open;
    body += "1";
    for (int i = 0; i < 50'000; ++i)
        body += close;
    body += "}";
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(n >> (24 - 8 * i));
    return out + body;
}

bool closed_by_server(const std::expected<Envelope, IoError>& read) {
    return !read && (read.error().kind == IoError::Kind::UnexpectedEof ||
                     read.error().kind == IoError::Kind::ConnectionReset);
}

void send_bytes(const Stream& s, std::string_view bytes) {
    (void)s.socket().write_all(std::as_bytes(std::span(bytes.data(), bytes.size())), {});
}

TEST(SeedSocket, ANestedBombEndsOnlyItsOwnConnectionAsHelloOrRequest) {
    TempRuntime rt;
    RunningSeedServer server;
    ASSERT_TRUE(seed_put_call(seed_name, seed(5, "kept")));
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
        for (bool as_hello : {true, false}) {
            SCOPED_TRACE(::testing::Message() << open << (as_hello ? " as the hello" : " after the hello"));
            auto s = as_hello ? transport_connect(seed_name) : seed_connect(seed_name);
            ASSERT_TRUE(s);
            send_bytes(*s, hostile_frame(open, close, as_hello ? "hello" : "seed_take"));
            EXPECT_TRUE(closed_by_server(read_frame(*s, std::chrono::steady_clock::now() + 10s)));
            EXPECT_TRUE(seed_ping(seed_name, std::chrono::steady_clock::now() + 5s));
        }
    }
    auto taken = seed_take_call(seed_name, 5);
    ASSERT_TRUE(taken && taken->has_value());
    EXPECT_EQ((*taken)->session_id, "kept");
}

TEST(SeedSocket, AClientThatSaysNothingIsClosedAfterTheHelloWait) {
    TempRuntime rt;
    test_support::ScopedEnv wait("VYN_HELLO_WAIT_MS", "300");
    RunningSeedServer server;
    auto start = std::chrono::steady_clock::now();
    auto silent = transport_connect(seed_name);
    ASSERT_TRUE(silent);
    EXPECT_TRUE(closed_by_server(read_frame(*silent, start + 10s)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(seed_ping(seed_name, std::chrono::steady_clock::now() + 5s));
}

// A connection with its hello in whose ping is answered; the server may still
// count connections that have just ended, so a refused one is tried again.
std::optional<Stream> served_connection() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto s = seed_connect(seed_name);
        if (s && write_frame(*s, envelope_new("ping"))) {
            auto pong = read_frame(*s, std::chrono::steady_clock::now() + 5s);
            if (pong && pong->kind == "pong") return std::move(*s);
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(SeedSocket, ConnectionsPastTheCapAreClosedAtOnceAndTheOthersServed) {
    TempRuntime rt;
    test_support::ScopedEnv cap("VYN_SEED_MAX_CONNECTIONS", "3");
    RunningSeedServer server;
    {
        std::vector<Stream> held;
        for (int i = 0; i < 3; ++i) {
            auto s = served_connection();
            ASSERT_TRUE(s);
            held.push_back(std::move(*s));
        }
        for (int i = 0; i < 10; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto refused = transport_connect(seed_name);
            ASSERT_TRUE(refused);
            // Closed already, perhaps: the writes may fail, the read tells.
            (void)send_hello(*refused, Role::Brain);
            (void)write_frame(*refused, envelope_new("ping"));
            EXPECT_TRUE(closed_by_server(read_frame(*refused, start + 10s)));
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        }
        for (auto& s : held) {
            ASSERT_TRUE(write_frame(s, envelope_new("ping")));
            auto pong = read_frame(s, std::chrono::steady_clock::now() + 5s);
            ASSERT_TRUE(pong);
            EXPECT_EQ(pong->kind, "pong");
        }
    }
    // Places free up as connections end; the stop request then finds one.
    EXPECT_TRUE(served_connection());
}

// A daemon that acks "stopping" and then carries on, answering pings or not.
class StubbornDaemon {
  public:
    enum class Pings { Answer, Hang };
    explicit StubbornDaemon(Pings pings) : listener_(*transport_listen(seed_name)), pings_(pings) {
        thread_ = std::thread([this] {
            for (;;) {
                auto stream = listener_.accept();
                if (!stream) return;
                workers_.emplace_back([this, s = std::move(*stream)]() mutable { serve(std::move(s)); });
            }
        });
    }
    ~StubbornDaemon() {
        listener_.shutdown();
        thread_.join();
        {
            std::lock_guard lock(mu_);
            for (auto& s : open_)
                s.shutdown();
        }
        for (auto& w : workers_)
            w.join();
    }

  private:
    void serve(Stream stream) {
        if (!recv_hello(stream, Role::Brain)) return;
        {
            std::lock_guard lock(mu_);
            open_.push_back(stream);
        }
        while (auto envelope = read_frame(stream)) {
            if (envelope->kind == "stop") (void)write_frame(stream, envelope_new("stopping"));
            if (envelope->kind == "ping" && pings_ == Pings::Answer)
                (void)write_frame(stream, envelope_new("pong"));
        }
    }
    Listener listener_;
    Pings pings_;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::vector<Stream> open_;
};

TEST(SeedSocket, StopBarrierFailsWhileTheDaemonKeepsAnsweringOrHangs) {
    TempRuntime rt;
    SeedStopTiming timing{500ms, 100ms, 400ms, 10ms};
    for (auto pings : {StubbornDaemon::Pings::Answer, StubbornDaemon::Pings::Hang}) {
        StubbornDaemon daemon(pings);
        auto started = std::chrono::steady_clock::now();
        auto stopped = seed_stop(seed_name, timing);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, IoError::Kind::TimedOut);
        EXPECT_EQ(stopped.error().text(), stop_barrier_message);
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 1500ms);
    }
}

TEST(SeedSocket, StopWithoutADaemonFailsAtOnce) {
    TempRuntime rt;
    auto stopped = seed_stop(seed_name);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, IoError::Kind::NotFound);
}

TEST(SeedSocket, BoundedPingGivesUpOnADaemonThatNeverAnswers) {
    TempRuntime rt;
    StubbornDaemon daemon(StubbornDaemon::Pings::Hang);
    auto started = std::chrono::steady_clock::now();
    auto ping = seed_ping_bounded(seed_name, 200ms);
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(ping.error().text(), seed_ping_bound_message);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// How a seed reads, in a put's payload and in a reply's "seed": the object,
// or the array of exactly its four values.
TEST(SeedRecord, ReadingTable) {
    const Seed with_cwd{7, "s", "/w", "12"};
    const Seed without_cwd{7, "s", std::nullopt, "12"};
    struct Case {
        const char* text;
        std::optional<Seed> seed;
    } cases[] = {
        {R"({"parent_pid":7,"session_id":"s","cwd":"/w","created":"12"})", with_cwd},
        {R"({"parent_pid":7,"session_id":"s","created":"12"})", without_cwd},
        {R"({"parent_pid":7,"session_id":"s","cwd":null,"created":"12"})", without_cwd},
        {R"({"parent_pid":7,"session_id":"s","created":"12","newer":{"x":[1]}})", without_cwd},
        {R"({"parent_pid":4294967295,"session_id":"s","created":"12"})",
         Seed{4294967295u, "s", std::nullopt, "12"}},
        {R"({"parent_pid":4294967296,"session_id":"s","created":"12"})", std::nullopt},
        {R"({"parent_pid":-1,"session_id":"s","created":"12"})", std::nullopt},
        {R"({"parent_pid":7.5,"session_id":"s","created":"12"})", std::nullopt},
        {R"({"parent_pid":"7","session_id":"s","created":"12"})", std::nullopt},
        {R"({"parent_pid":null,"session_id":"s","created":"12"})", std::nullopt},
        {R"({"session_id":"s","created":"12"})", std::nullopt},
        {R"({"parent_pid":7,"session_id":null,"created":"12"})", std::nullopt},
        {R"({"parent_pid":7,"session_id":3,"created":"12"})", std::nullopt},
        {R"({"parent_pid":7,"session_id":"s"})", std::nullopt},
        {R"({"parent_pid":7,"session_id":"s","created":12})", std::nullopt},
        {R"({"parent_pid":7,"session_id":"s","cwd":5,"created":"12"})", std::nullopt},
        // A key given twice counts with its last value: the message is parsed whole first.
        {R"({"parent_pid":1,"session_id":"s","created":"12","parent_pid":7})", without_cwd},
        {R"([7,"s","/w","12"])", with_cwd},
        {R"([7,"s",null,"12"])", without_cwd},
        {R"([7,"s","12"])", std::nullopt},
        {R"([7,"s",null,"12","extra"])", std::nullopt},
        {R"([7,"s",null,null])", std::nullopt},
        {R"([-1,"s",null,"12"])", std::nullopt},
        {R"("seed")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = proto::json_read<Json>(c.text);
        ASSERT_TRUE(doc);
        auto seed = SeedForm::read(*doc);
        EXPECT_EQ(seed ? std::optional<Seed>(*seed) : std::nullopt, c.seed);
        // The same inside a reply.
        auto result = decode_record<SeedResult>(Json{{"seed", *doc}});
        EXPECT_EQ(result ? result->seed : std::nullopt, c.seed);
    }
    auto empty = decode_record<SeedResult>(Json{{"seed", nullptr}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->seed, std::nullopt);

    // Written as an object, "cwd" left out when absent.
    EXPECT_EQ(encode_record(SeedResult{without_cwd}).dump(),
              R"({"seed":{"parent_pid":7,"session_id":"s","created":"12"}})");
    EXPECT_EQ(encode_record(with_cwd).dump(),
              R"({"parent_pid":7,"session_id":"s","cwd":"/w","created":"12"})");
}

TEST(SeedSocket, APutInTheArrayFormIsStored) {
    TempRuntime rt;
    RunningSeedServer server;
    auto stream = seed_connect(seed_name);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_frame(*stream, envelope_new("seed_put", Json::array({12, "arr", nullptr, "3"}))));
    auto put = read_frame(*stream, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(put);
    auto taken = seed_take_call(seed_name, 12);
    ASSERT_TRUE(taken && taken->has_value());
    EXPECT_EQ(**taken, (Seed{12, "arr", std::nullopt, "3"}));
}

}  // namespace
}  // namespace vyn::daemon
