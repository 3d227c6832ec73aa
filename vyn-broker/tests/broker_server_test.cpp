#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vyn/broker/broker_server.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/testing/test_seams.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/spawn_records.hpp"

namespace vyn::broker {
namespace {

using ::testing::HasSubstr;
using testing::TempRuntime;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000aa.sock";

// An in-process broker frame with a "sessions" handler, an "input" handler
// that fails, and a record of the connections that ended.
class Broker {
  public:
    explicit Broker(BrokerServerOptions options = {}, const std::function<void(BrokerServer&)>& more = {}) {
        auto listener = transport_listen(name);
        if (!listener) throw std::runtime_error(listener.error().text());
        options.sink = [](std::string_view) {};
        options.on_connection_end = [this](BrokerConn& conn) {
            std::lock_guard lock(mu);
            ended.push_back(conn.id());
        };
        server.emplace(std::move(*listener), std::move(options));
        server->set_handler<kind::Sessions>([](BrokerRequest& r) -> std::expected<void, std::string> {
            (void)r.reply<kind::SessionsReply>(SessionsReply{});
            return {};
        });
        server->set_handler<kind::Input>([](BrokerRequest&) -> std::expected<void, std::string> {
            return std::unexpected("no such session 9");
        });
        server->set_handler<kind::SpawnFresh>([](BrokerRequest& r) -> std::expected<void, std::string> {
            (void)r.reply<kind::Spawned>(Spawned{1, std::nullopt});
            return {};
        });
        server->set_handler<kind::NetStreamOpener>([](BrokerRequest& r) -> std::expected<void, std::string> {
            (void)r.reply<kind::NetStreamOpenerReply>(NetStreamOpenerReply{});
            return {};
        });
        if (more) more(*server);
        loop = std::async(std::launch::async, [this] { return server->run_accept_loop(); });
    }
    ~Broker() {
        server->shutdown();
        loop.wait();
    }
    Stream client() {
        auto s = transport_connect(name);
        if (!s) throw std::runtime_error(s.error().text());
        if (!send_hello(*s, Role::Brain)) throw std::runtime_error("hello");
        return std::move(*s);
    }

    std::mutex mu;
    std::vector<std::uint64_t> ended;
    std::optional<BrokerServer> server;
    std::future<std::expected<void, IoError>> loop;
};

Envelope ask(const Stream& s, std::string kind, Json payload = nullptr) {
    EXPECT_TRUE(write_frame(s, envelope_new(std::move(kind), std::move(payload))).has_value());
    auto answer = read_frame(s, std::chrono::steady_clock::now() + 5s);
    if (!answer) throw std::runtime_error(answer.error().text());
    return *answer;
}

// The connection was closed on us: end of stream, or a reset when the server
// dropped it with our bytes unread.
bool closed_by_server(const std::expected<Envelope, IoError>& read) {
    return !read && (read.error().kind == IoError::Kind::UnexpectedEof ||
                     read.error().kind == IoError::Kind::ConnectionReset);
}

void send_bytes(const Stream& s, std::string_view bytes) {
    // The server may close while the bytes still go out: that is its answer.
    (void)s.socket().write_all(std::as_bytes(std::span(bytes.data(), bytes.size())), {});
}

// A frame of `body` with its length prefix, as a hostile client would write it.
std::string framed(std::string_view body) {
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(n >> (24 - 8 * i));
    out += body;
    return out;
}

std::string error_text(const Envelope& e) {
    EXPECT_EQ(e.kind, "error");
    return decode_record<ErrorEvent>(e.payload).value().message;
}

TEST(BrokerServer, KindTableKeepsTheMatchOrderAndEveryWordOnce) {
    const auto& words = BrokerRequests::words;
    EXPECT_EQ(words.front(), "spawn");
    EXPECT_EQ(words[1], "spawn-fresh");
    EXPECT_EQ(words[30], "sessions");
    EXPECT_EQ(words.back(), "net-stream-acked");
    std::set<std::string_view> unique(words.begin(), words.end());
    EXPECT_EQ(unique.size(), 42u);
    // A word finds its own kind's place, and only a request word has one.
    EXPECT_EQ(request_index_of("sessions"), request_index<kind::Sessions>);
    EXPECT_EQ(request_index_of("brain-restart"), request_index<kind::BrainRestart>);
    for (auto answer : BrokerAnswers::words)
        EXPECT_FALSE(request_index_of(answer).has_value()) << answer;
    EXPECT_FALSE(request_index_of("hello").has_value());
    EXPECT_FALSE(request_index_of("Spawn").has_value());
}

TEST(BrokerServer, UnknownKindsAreAnsweredAndTheConnectionStaysUsable) {
    TempRuntime rt;
    Broker broker;
    auto c = broker.client();
    struct Case {
        std::string kind;
        std::string message;
    } cases[] = {
        {"hello", R"(unknown command kind "hello")"},  // only the first frame is a hello
        {"Spawn", R"(unknown command kind "Spawn")"},
        {"net-status", R"(unknown command kind "net-status")"},  // a word without a handler here
        {"a\"b\n", R"(unknown command kind "a\"b\n")"},
        {"viewer_evicted", R"(unknown command kind "viewer_evicted")"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(error_text(ask(c, k.kind)), k.message);
    EXPECT_EQ(ask(c, "sessions").kind, "sessions-reply");
    EXPECT_EQ(error_text(ask(c, "input", Json::object())), "no such session 9");
    EXPECT_EQ(ask(c, "sessions").kind, "sessions-reply");
}

TEST(BrokerServer, TestSwitchesTurnNewerWordsIntoUnknownOnes) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_SPAWN_FRESH_UNSUPPORTED and VYN_TEST_STREAM_OPENER_UNSUPPORTED");
    TempRuntime rt;
    Broker broker;
    auto c = broker.client();
    EXPECT_EQ(ask(c, "spawn-fresh", Json::object()).kind, "spawned");
    EXPECT_EQ(ask(c, "net-stream-opener", Json::object()).kind, "net-stream-opener-reply");
    setenv("VYN_TEST_SPAWN_FRESH_UNSUPPORTED", "", 1);
    setenv("VYN_TEST_STREAM_OPENER_UNSUPPORTED", "1", 1);
    EXPECT_EQ(error_text(ask(c, "spawn-fresh", Json::object())), R"(unknown command kind "spawn-fresh")");
    EXPECT_EQ(error_text(ask(c, "net-stream-opener", Json::object())),
              R"(unknown command kind "net-stream-opener")");
    unsetenv("VYN_TEST_SPAWN_FRESH_UNSUPPORTED");
    unsetenv("VYN_TEST_STREAM_OPENER_UNSUPPORTED");
    EXPECT_EQ(ask(c, "spawn-fresh", Json::object()).kind, "spawned");
}

TEST(BrokerServer, ABadFrameEndsOnlyItsOwnConnection) {
    TempRuntime rt;
    Broker broker;
    auto good = broker.client();
    auto bad = broker.client();
    EXPECT_EQ(ask(bad, "sessions").kind, "sessions-reply");
    const char garbage[] = "\0\0\0\x05{nope";
    ASSERT_TRUE(
        bad.socket().write_all(std::as_bytes(std::span(garbage, sizeof garbage - 1)), {}).has_value());
    auto after = read_frame(bad, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, IoError::Kind::UnexpectedEof);  // closed without a reply
    EXPECT_EQ(ask(good, "sessions").kind, "sessions-reply");
    auto third = broker.client();
    EXPECT_EQ(ask(third, "sessions").kind, "sessions-reply");
}

TEST(BrokerServer, AFailedHelloClosesWithoutAWord) {
    TempRuntime rt;
    Broker broker;
    for (auto first : {envelope_new("spawn", Json::object()),
                       envelope_new("hello", Json{{"protocol_version", 0}, {"role", "brain"}}),
                       envelope_new("hello", Json{{"protocol_version", 1}, {"role", "broker"}})}) {
        auto s = transport_connect(name);
        ASSERT_TRUE(s.has_value());
        ASSERT_TRUE(write_frame(*s, first).has_value());
        (void)write_frame(*s, envelope_new("sessions"));
        auto answer = read_frame(*s, std::chrono::steady_clock::now() + 5s);
        ASSERT_FALSE(answer.has_value());
        // Closed unread: end of stream, or a reset when our request was still unread.
        EXPECT_TRUE(answer.error().kind == IoError::Kind::UnexpectedEof ||
                    answer.error().kind == IoError::Kind::ConnectionReset);
    }
    // A connection that closes at once (the wake-up kind) ends only itself.
    { auto s = transport_connect(name); }
    auto c = broker.client();
    EXPECT_EQ(ask(c, "sessions").kind, "sessions-reply");
}

TEST(BrokerServer, ConnectionEndIsReportedAndShutdownEndsTheLoop) {
    TempRuntime rt;
    auto broker = std::make_unique<Broker>();
    {
        auto c = broker->client();
        EXPECT_EQ(ask(c, "sessions").kind, "sessions-reply");
    }
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(broker->mu);
            if (!broker->ended.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(broker->mu);
        EXPECT_EQ(broker->ended.size(), 1u);
    }
    auto open = broker->client();  // left open: destruction ends it
    broker->server->shutdown();
    ASSERT_EQ(broker->loop.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(broker->loop.get().has_value());
    broker->loop = std::async(std::launch::deferred, [] { return std::expected<void, IoError>{}; });
    broker.reset();
    EXPECT_FALSE(read_frame(open, std::chrono::steady_clock::now() + 2s).has_value());
}

// A whole envelope whose payload nests 50,000 levels deep (about 100 KB of
// arrays, 300 KB of objects): well-formed, so only the depth can refuse it.
std::string hostile_body(std::string_view open, std::string_view close, std::string_view kind) {
    std::string body = R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":)";
    for (int i = 0; i < 50'000; ++i)
        body += open;
    body += "1";
    for (int i = 0; i < 50'000; ++i)
        body += close;
    return body + "}";
}

TEST(BrokerServer, ANestedBombEndsOnlyItsOwnConnectionAsHelloOrRequest) {
    TempRuntime rt;
    Broker broker;
    auto bystander = broker.client();
    EXPECT_EQ(ask(bystander, "sessions").kind, "sessions-reply");
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
        for (bool as_hello : {true, false}) {
            SCOPED_TRACE(::testing::Message() << open << (as_hello ? " as the hello" : " after the hello"));
            auto s = transport_connect(name);
            ASSERT_TRUE(s.has_value());
            if (!as_hello) {
                ASSERT_TRUE(send_hello(*s, Role::Brain));
                EXPECT_EQ(ask(*s, "sessions").kind, "sessions-reply");
            }
            send_bytes(*s, framed(hostile_body(open, close, as_hello ? "hello" : "sessions")));
            EXPECT_TRUE(closed_by_server(read_frame(*s, std::chrono::steady_clock::now() + 10s)));
            // The server is whole: an open connection and a new one are both answered.
            EXPECT_EQ(ask(bystander, "sessions").kind, "sessions-reply");
            auto next = broker.client();
            EXPECT_EQ(ask(next, "sessions").kind, "sessions-reply");
        }
    }
}

TEST(BrokerServer, AClientThatSaysNothingIsClosedAfterTheHelloWait) {
    TempRuntime rt;
    BrokerServerOptions options;
    options.hello_wait = [] { return 300ms; };
    Broker broker(std::move(options));
    // Silent, a hello cut short, and a length prefix without its body.
    for (std::string_view first_bytes : {std::string_view(), std::string_view("\0\0\0\x40{\"proto", 10),
                                         std::string_view("\0\0\x10\0", 4)}) {
        auto start = std::chrono::steady_clock::now();
        auto s = transport_connect(name);
        ASSERT_TRUE(s.has_value());
        send_bytes(*s, first_bytes);
        EXPECT_TRUE(closed_by_server(read_frame(*s, start + 10s))) << first_bytes.size();
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 5s);
    }
    // Once the hello is in, a quiet client is a client like any other.
    auto quiet = broker.client();
    EXPECT_EQ(read_frame(quiet, std::chrono::steady_clock::now() + 700ms).error().kind,
              IoError::Kind::TimedOut);
    EXPECT_EQ(ask(quiet, "sessions").kind, "sessions-reply");
}

TEST(BrokerServer, TheFirstRequestMustComeWithinTheRequestWaitAndLaterOnesMayTakeTheirTime) {
    TempRuntime rt;
    BrokerServerOptions options;
    options.request_wait = [] { return 300ms; };
    Broker broker(std::move(options));
    // Silent after the hello, and a first request whose body never comes whole.
    for (std::string_view first_bytes :
         {std::string_view(), std::string_view("\0\0\0\x40{\"protocol_version\":1,", 24)}) {
        auto start = std::chrono::steady_clock::now();
        auto s = broker.client();
        send_bytes(s, first_bytes);
        EXPECT_TRUE(closed_by_server(read_frame(s, start + 10s))) << first_bytes.size();
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 5s);
    }
    // A request cut in two, its halves apart, is one request; after it the
    // connection may stay quiet past the wait.
    auto s = broker.client();
    const std::string whole = framed(R"({"protocol_version":1,"kind":"sessions","payload":null})");
    send_bytes(s, std::string_view(whole).substr(0, 9));
    std::this_thread::sleep_for(100ms);
    send_bytes(s, std::string_view(whole).substr(9));
    auto first = read_frame(s, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->kind, "sessions-reply");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(ask(s, "sessions").kind, "sessions-reply");
}

// How often the thread named `name` of this process went to sleep; none when
// there is no such thread.
std::optional<std::uint64_t> sleeps_of_thread(std::string_view thread_name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != thread_name) continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                return std::stoull(line.substr(line.find(':') + 1));
    }
    return std::nullopt;
}

// A client taking the frames written to it does not wake the thread that
// waits for its next request: each such wake-up lands on the client's
// processor just as it has a frame to show.
TEST(BrokerServer, TheConnectionThreadSleepsThroughItsClientReadingWhatWasWritten) {
    TempRuntime rt;
    constexpr int frames = 40;
    Broker broker({}, [](BrokerServer& server) {
        server.set_handler<kind::Sessions>([](BrokerRequest& r) -> std::expected<void, std::string> {
            for (int i = 0; i < frames; ++i)
                (void)r.reply<kind::SessionsReply>(SessionsReply{});
            return {};
        });
    });
    auto s = broker.client();
    ASSERT_TRUE(write_frame(s, envelope_new("sessions")).has_value());
    std::this_thread::sleep_for(200ms);  // all written, and the thread waiting again
    const auto before = sleeps_of_thread("broker-conn");
    ASSERT_TRUE(before.has_value());
    for (int i = 0; i < frames; ++i) {
        auto frame = read_frame(s, std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->kind, "sessions-reply");
        std::this_thread::sleep_for(2ms);
    }
    const auto after = sleeps_of_thread("broker-conn");
    ASSERT_TRUE(after.has_value());
    EXPECT_LT(*after - *before, 5u);
}

TEST(BrokerServer, ConnectionsPastTheCapAreClosedAtOnceAndTheOthersServed) {
    TempRuntime rt;
    constexpr std::size_t cap = 4;
    BrokerServerOptions options;
    options.max_connections = [] { return cap; };
    Broker broker(std::move(options));
    std::vector<Stream> held;
    for (std::size_t i = 0; i < cap; ++i) {
        held.push_back(broker.client());
        EXPECT_EQ(ask(held.back(), "sessions").kind, "sessions-reply");
    }
    for (int i = 0; i < 20; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto refused = transport_connect(name);
        ASSERT_TRUE(refused.has_value());
        (void)send_hello(*refused, Role::Brain);
        (void)write_frame(*refused, envelope_new("sessions"));
        EXPECT_TRUE(closed_by_server(read_frame(*refused, start + 10s)));
        // At once: not after a hello wait or any other time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    for (auto& s : held)
        EXPECT_EQ(ask(s, "sessions").kind, "sessions-reply");
    // A place that frees up (once the ended connection's thread is done) is
    // taken by the next client.
    held.pop_back();
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
        auto next = transport_connect(name);
        ASSERT_TRUE(next.has_value());
        (void)send_hello(*next, Role::Brain);
        (void)write_frame(*next, envelope_new("sessions"));
        auto answer = read_frame(*next, std::chrono::steady_clock::now() + 5s);
        served = answer && answer->kind == "sessions-reply";
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
}

// Out of descriptors, the loop takes the next connection as soon as one of
// its own has ended, not a whole pause later: a request queued behind 300
// clients that hung up before a word is answered once they are cleared,
// with three descriptors to spare (a pause per handful took over a minute).
TEST(BrokerServer, OutOfDescriptorsTheLoopAcceptsAgainAsItsConnectionsEnd) {
    TempRuntime rt;
    constexpr int hung_up = 300;
    constexpr int spare = 3;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::optional<Stream> asker;
    std::vector<int> spent;
    auto give_back = [&] {
        for (int fd : spent)
            ::close(fd);
        spent.clear();
        (void)::setrlimit(RLIMIT_NOFILE, &before);
    };
    {
        // A sanitized build checks an object's type the first time it meets
        // its kind, through a descriptor of its own: every kind the loop and
        // a connection meet is met here first, while there are some.
        Broker warm;
        EXPECT_EQ(ask(warm.client(), "sessions").kind, "sessions-reply");
        ASSERT_TRUE(transport_connect(name).has_value());
        (void)sys::out_of_descriptors_or_memory(std::error_code(EMFILE, std::system_category()));
    }
    {
        Broker broker({}, [&](BrokerServer&) {
            // All of them wait in the backlog before the loop accepts one.
            for (int i = 0; i < hung_up; ++i)
                ASSERT_TRUE(transport_connect(name).has_value());
            auto s = transport_connect(name);
            ASSERT_TRUE(s.has_value());
            ASSERT_TRUE(send_hello(*s, Role::Brain));
            ASSERT_TRUE(write_frame(*s, envelope_new("sessions")).has_value());
            asker = std::move(*s);
            // Every descriptor spent but `spare`: the limit is put just past
            // the highest one open, and the gaps below it are filled.
            int highest = 0;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
                highest = std::max(highest, std::stoi(entry.path().filename().string()));
            rlimit lowered = before;
            lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                spent.push_back(fd);
            for (int i = 0; i < spare && !spent.empty(); ++i) {
                ::close(spent.back());
                spent.pop_back();
            }
        });
        ASSERT_TRUE(asker.has_value());
        auto answer = read_frame(*asker, std::chrono::steady_clock::now() + 20s);
        give_back();
        ASSERT_TRUE(answer.has_value()) << answer.error().text();
        EXPECT_EQ(answer->kind, "sessions-reply");
    }
    give_back();
}

// The test server binary: the poisoned line on its standard error names conn=1.
TEST(BrokerServer, SubscriberThatNeverReadsIsPoisonedInTheServerLog) {
    TempRuntime rt;
    auto log = rt.dir() / "broker.log";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        FILE* err = std::freopen(log.c_str(), "w", stderr);
        (void)err;
        ::setenv("VYN_BRAIN_WRITE_DEADLINE_MS", "200", 1);
        ::execl(VYN_TEST_BROKER, VYN_TEST_BROKER, std::string(name).c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char ready[512] = {};
    ASSERT_GT(::read(out[0], ready, sizeof ready - 1), 0);
    EXPECT_THAT(std::string(ready), ::testing::StartsWith("READY "));

    auto s = transport_connect(name);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(send_hello(*s, Role::Brain).has_value());
    ASSERT_TRUE(write_frame(*s, envelope_new("net-stream-subscribe", Json{{"stream_id", 1}})).has_value());
    std::this_thread::sleep_for(1500ms);  // never read while the server pushes

    // Then the client drains what was delivered and meets end of stream.
    std::size_t frames = 0;
    std::expected<Envelope, IoError> f;
    while ((f = read_frame(*s, std::chrono::steady_clock::now() + 5s)))
        ++frames;
    EXPECT_EQ(f.error().kind, IoError::Kind::UnexpectedEof);

    // A second client is served normally.
    auto other = transport_connect(name);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(send_hello(*other, Role::Brain).has_value());
    ASSERT_TRUE(write_frame(*other, envelope_new("net-reactor-diag")).has_value());
    auto diag = testing::read_raw_frame(*other);
    EXPECT_THAT(
        diag,
        ::testing::MatchesRegex(
            R"(\{"protocol_version":1,"kind":"net-reactor-diag-reply","payload":\{"diagnostic":"rc-hitch",)"
            R"("broker_pid":[0-9]+,"broker_version":"0\.70\.0","sampled_at_ms":[0-9]+,"net_enabled":false,)"
            R"("net_canary_age_ms":null,"active_dial_tasks":null\}\})"));
    EXPECT_THAT(diag, HasSubstr(fmt::format("\"broker_pid\":{},", pid)));

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    std::ifstream in(log);
    std::string line;
    int poisoned = 0;
    while (std::getline(in, line)) {
        if (!line.starts_with("CONN_WRITE_POISONED: ")) continue;
        ++poisoned;
        EXPECT_THAT(line, ::testing::StartsWith("CONN_WRITE_POISONED: conn=1 role=brain wall_ms="));
        EXPECT_THAT(line, HasSubstr("a write exceeded its 200ms bound"));
    }
    EXPECT_EQ(poisoned, 1);
}

}  // namespace
}  // namespace vyn::broker
