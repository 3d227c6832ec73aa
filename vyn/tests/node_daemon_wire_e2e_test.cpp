// A real daemon, started through the built binary, against hostile clients of
// its broker and seed sockets: documents nested far too deep, length prefixes
// that promise 16 MiB, clients that never say hello and more connections than
// it serves. Each client loses only its own connection; the daemon keeps
// answering, keeps its memory and threads near their resting size, and a clean
// stop leaves no socket behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/unix_socket.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test_support::eventually;
using test_support::ScopedEnv;
using wire::Envelope;
using wire::IoError;
using wire::Stream;
using namespace std::chrono_literals;

// A started daemon in a home of its own; stopped (or killed) when the test ends.
class RunningDaemon : public test::BinaryHome {
  public:
    RunningDaemon() {
        auto start = test::start_node();
        if (start.exit_code != 0) throw std::runtime_error("node start: " + start.err);
        auto pid = daemon_pid();
        if (!pid) throw std::runtime_error("no daemon.pid");
        pid_ = *pid;
    }
    ~RunningDaemon() { (void)run_vyn({"node", "stop"}); }

    sys::Pid pid() const { return pid_; }
    std::string broker() const { return daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker); }
    std::string seed() const { return daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Seed); }

    // The daemon answers on both sockets.
    void expect_serving() const {
        ASSERT_TRUE(sys::pid_alive(pid_)) << "the daemon died";
        auto client = wire::broker_connect(broker(), 0);
        ASSERT_TRUE(client) << client.error().text();
        auto sessions = wire::broker_sessions(*client);
        ASSERT_TRUE(sessions) << sessions.error().text();
        EXPECT_TRUE(sessions->empty());
        EXPECT_TRUE(daemon::seed_ping(seed(), std::chrono::steady_clock::now() + 5s));
    }

    // A figure of /proc/<pid>/status ("VmRSS" in bytes, "Threads").
    std::size_t status(std::string_view field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with(field) || line[field.size()] != ':') continue;
            std::size_t value = std::stoul(line.substr(field.size() + 1));
            return field == "VmRSS" ? value * 1024 : value;
        }
        return 0;
    }

  private:
    sys::Pid pid_ = 0;
};

std::string framed(std::string_view body) {
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(n >> (24 - 8 * i));
    return out + std::string(body);
}

// A whole envelope whose payload nests 50,000 levels: about 100 KB of arrays,
// 300 KB of objects.
std::string nested_frame(std::string_view open, std::string_view close, std::string_view kind) {
    std::string body = R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":)";
    for (int i = 0; i < 50'000; ++i)
        body += open;
    body += "1";
    for (int i = 0; i < 50'000; ++i)
        body += close;
    return framed(body + "}");
}

void send_bytes(const Stream& s, std::string_view bytes) {
    // The daemon may close while the bytes still go out: that is its answer.
    (void)s.socket().write_all(std::as_bytes(std::span(bytes.data(), bytes.size())), {});
}

bool closed_by_daemon(const std::expected<Envelope, IoError>& read) {
    return !read && (read.error().kind == IoError::Kind::UnexpectedEof ||
                     read.error().kind == IoError::Kind::ConnectionReset);
}

// A connection, with its hello sent when asked; a daemon that has closed the
// connection already may fail the write, which the next read shows.
Stream connect(const std::string& name, bool hello) {
    auto s = wire::transport_connect(name);
    if (!s) throw std::runtime_error(s.error().text());
    if (hello) (void)wire::send_hello(*s, wire::Role::Brain);
    return std::move(*s);
}

TEST(NodeDaemonWire, NestedBombsOnEitherSocketEndOnlyTheirConnection) {
    RunningDaemon d;
    d.expect_serving();
    for (const auto& socket : {d.broker(), d.seed()}) {
        for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
            for (bool as_hello : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << socket << " " << open << (as_hello ? " as the hello" : " after the hello"));
                auto s = connect(socket, !as_hello);
                send_bytes(s, nested_frame(open, close, as_hello ? "hello" : "sessions"));
                EXPECT_TRUE(closed_by_daemon(wire::read_frame(s, std::chrono::steady_clock::now() + 10s)));
                d.expect_serving();
            }
        }
    }
}

TEST(NodeDaemonWire, CleanStopLeavesNoSocketFiles) {
    RunningDaemon d;
    const fs::path broker_file = sys::socket_path(d.broker()).value();
    const fs::path seed_file = sys::socket_path(d.seed()).value();
    d.expect_serving();
    ASSERT_TRUE(fs::exists(broker_file));
    ASSERT_TRUE(fs::exists(seed_file));
    auto stop = run_vyn({"node", "stop"});
    EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
    // Gone by the time the stop returns, not only once the process has ended.
    EXPECT_FALSE(fs::exists(broker_file));
    EXPECT_FALSE(fs::exists(seed_file));
    EXPECT_TRUE(eventually([&] { return !sys::pid_alive(d.pid()); }));
    EXPECT_FALSE(fs::exists(broker_file));
}

// 60 connections each promising a 16 MiB frame, as a hostile client did to take
// the daemon to 1 GB: the promise costs nothing while the bytes do not come,
// and nothing stays behind once the connections are gone.
TEST(NodeDaemonWire, PromisedFramesCostTheDaemonNothing) {
    RunningDaemon d;
    d.expect_serving();
    const std::size_t resting = d.status("VmRSS");
    const std::string promise("\x01\x00\x00\x00[[[[", 8);
    std::size_t most = resting;
    {
        std::vector<Stream> clients;
        for (int i = 0; i < 30; ++i) {
            clients.push_back(connect(d.broker(), true));
            send_bytes(clients.back(), promise);
            clients.push_back(connect(d.seed(), true));
            send_bytes(clients.back(), promise);
        }
        // Long enough for a loaded machine to have read every prefix.
        for (int i = 0; i < 120; ++i) {
            most = std::max(most, d.status("VmRSS"));
            std::this_thread::sleep_for(25ms);
        }
        d.expect_serving();
    }
    EXPECT_LT(most - resting, std::size_t{128} << 20) << "60 connections promised 16 MiB each";
    d.expect_serving();
    EXPECT_LT(d.status("VmRSS"), resting + (std::size_t{128} << 20));
}

class NodeDaemonWireBounds : public ::testing::Test {
  protected:
    ScopedEnv hello_wait_{"VYN_HELLO_WAIT_MS", "400"};
    ScopedEnv broker_cap_{"VYN_BROKER_MAX_CONNECTIONS", "24"};
    ScopedEnv seed_cap_{"VYN_SEED_MAX_CONNECTIONS", "8"};
};

TEST_F(NodeDaemonWireBounds, ASilentClientIsClosedAfterTheHelloWait) {
    RunningDaemon d;
    for (const auto& socket : {d.broker(), d.seed()}) {
        SCOPED_TRACE(socket);
        auto start = std::chrono::steady_clock::now();
        auto silent = connect(socket, false);
        EXPECT_TRUE(closed_by_daemon(wire::read_frame(silent, start + 10s)));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    d.expect_serving();
}

// Connections past the cap are closed at once and cost no threads; a client
// that was already served goes on being answered.
TEST_F(NodeDaemonWireBounds, ConnectionsPastTheCapAreClosedAtOnce) {
    RunningDaemon d;
    d.expect_serving();
    auto served = wire::broker_connect(d.broker(), 0);
    ASSERT_TRUE(served) << served.error().text();
    const std::size_t resting_threads = d.status("Threads");

    for (const auto& [socket, cap] : {std::pair{d.broker(), 24}, std::pair{d.seed(), 8}}) {
        SCOPED_TRACE(socket);
        std::vector<Stream> held;
        for (int i = 0; i < cap + 100; ++i)
            held.push_back(connect(socket, true));
        // The first ones (up to the cap, less any the daemon holds itself) are
        // served; every later one is closed without waiting for anything.
        int closed = 0;
        auto start = std::chrono::steady_clock::now();
        for (auto& s : held) {
            auto got = wire::read_frame(s, std::chrono::steady_clock::now() + 100ms);
            if (closed_by_daemon(got)) ++closed;
        }
        EXPECT_GE(closed, 100);
        EXPECT_LE(closed, 100 + 2);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100 * cap + 5000));
        EXPECT_LE(d.status("Threads"), resting_threads + 2 * static_cast<std::size_t>(cap) + 8);
        auto sessions = wire::broker_sessions(*served);
        EXPECT_TRUE(sessions) << sessions.error().text();
    }
    // Once they are gone, new clients are served again.
    EXPECT_TRUE(eventually([&] {
        auto client = wire::broker_connect(d.broker(), 0);
        return client && wire::broker_sessions(*client).has_value() &&
               daemon::seed_ping(d.seed(), std::chrono::steady_clock::now() + 2s).has_value();
    }));
}

}  // namespace
}  // namespace vyn
