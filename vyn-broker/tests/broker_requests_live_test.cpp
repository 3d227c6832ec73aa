// The broker client against a live broker-socket server (the test broker
// program, which serves a few request words with the broker's server frame).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::wire {
namespace {

using testing::TempRuntime;
using namespace std::chrono_literals;

// Against the test server binary.
class TestBroker : public ::testing::Test {
  protected:
    // Forks the server with its standard output on a pipe, so the parent can tell when it is up.
    // execl returns only when it fails, and _exit(127) then ends the child without running any of
    // the test program's own teardown.
    void SetUp() override {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl(VYN_TEST_BROKER, VYN_TEST_BROKER, std::string(name).c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // Blocks until the server prints something, so no test connects before then. If the exec
        // fails, the child's exit closes the last write end, read returns 0 and the setup fails
        // instead of hanging.
        char ready[512] = {};
        ASSERT_GT(::read(out[0], ready, sizeof ready - 1), 0);
        ::close(out[0]);
    }
    void TearDown() override {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    static constexpr std::string_view name = "vyn-daemon-broker-00000000000000ee.sock";
    TempRuntime rt;
    pid_t pid_ = -1;
};

TEST_F(TestBroker, RequestsGetTheirRepliesAndEventsArriveInOrder) {
    auto client = broker_connect_with_reader(name, now_unix_ms(), 5s, true);
    ASSERT_TRUE(client.has_value());

    auto sessions = broker_sessions(*client);
    ASSERT_TRUE(sessions.has_value()) << sessions.error().text();
    EXPECT_TRUE(sessions->empty());
    // Two layers: the expected tells whether the request was answered, the bool inside what the
    // answer was. False is therefore a successful call.
    auto restarted = broker_brain_restart(*client);
    ASSERT_TRUE(restarted.has_value());
    EXPECT_FALSE(*restarted);
    auto diag = broker_net_reactor_diag(*client);
    ASSERT_TRUE(diag.has_value()) << diag.error().text();
    EXPECT_EQ((*diag)["diagnostic"], "rc-hitch");

    // The server's error reply comes back as a failed expected carrying its message. The client
    // stays usable, as the spawn below shows.
    auto unknown = broker_net_status(*client);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), "unknown command kind \"net-status\"");

    auto spawned = broker_spawn(*client, SpawnReq{});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
    // Only the first input carries a stamp, so only "one" yields an applied event. With an output
    // for each input, that makes the three messages the loop reads.
    ASSERT_TRUE(broker_input(*client, "one", OpStamp{1, Minter::Cli}).has_value());
    ASSERT_TRUE(broker_input(*client, "two", std::nullopt).has_value());
    std::vector<std::string> seen;
    // Taken once before the loop, so the three waits share one deadline instead of each starting a
    // new one.
    auto at = broker_deadline_instant(*client);
    for (int i = 0; i < 3; ++i) {
        auto msg = brain_event_loop(*client, at);
        ASSERT_TRUE(msg.has_value()) << msg.error().text();
        if (auto* applied = std::get_if<AppliedEvent>(&*msg))
            seen.push_back(fmt::format("applied {}", applied->op_id));
        if (auto* out = std::get_if<OutputMsg>(&*msg))
            seen.push_back(fmt::format("output {} {}", out->seq, out->bytes));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"applied 1", "output 0 one", "output 1 two"}));
}

TEST_F(TestBroker, BlockingClientWorksWithoutDeadlines) {
    auto client = broker_connect(name, now_unix_ms());
    ASSERT_TRUE(client.has_value());
    auto restarted = broker_brain_restart(*client);
    ASSERT_TRUE(restarted.has_value()) << restarted.error().text();
    auto image = broker_image(*client);
    ASSERT_TRUE(image.has_value());
    EXPECT_FALSE(*image);  // the test server predates it
}

}  // namespace
}  // namespace vyn::wire
