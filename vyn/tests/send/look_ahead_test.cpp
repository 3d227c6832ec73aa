// The questions a send asks ahead of its delivery, against a real seed socket,
// a real registry and a broker socket: each answer is for its own target and
// used once, a dead listener row is still pruned, and a daemon that never
// answers bounds every wait.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "vyn/cli/send/look_ahead.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/testing/children.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::cli {
namespace {

using namespace std::chrono_literals;
using test_support::gone_pid;
using test_support::own_pid;
using test_support::TempDir;

// A home whose daemon answers pings, with a broker socket that takes
// connections; "b" has a live listener of its own.
struct World {
    vyn::testing::TempRuntime rt;
    TempDir home;
    std::filesystem::path root = home.path / "qavery";
    std::string seed = daemon::daemon_socket_name_in(home.path, daemon::DaemonSocket::Seed);
    std::future<std::expected<void, wire::IoError>> served;
    std::optional<wire::Listener> broker;

    World() {
        std::filesystem::create_directories(root);
        EXPECT_TRUE(store::registry_insert("b", "127.0.0.1:2000", own_pid(), root));
        broker.emplace(*wire::transport_listen(daemon::daemon_socket_name_in(home.path, daemon::DaemonSocket::Broker)));
        served = std::async(std::launch::async, [this] { return daemon::seed_serve(seed, daemon::seed_map_new()); });
        // The daemon answers before any look-ahead starts.
        for (int i = 0; i < 2500 && !daemon::seed_ping(seed); ++i)
            std::this_thread::sleep_for(2ms);
    }
    ~World() {
        (void)daemon::seed_stop(seed);
        (void)served.get();
    }
};

TEST(DeliveryLookAhead, EachAnswerIsForItsOwnTargetAndUsedOnce) {
    World w;
    struct Case {
        std::string ahead, asked;
        std::optional<bool> listener;  // what listener_of(asked) answers
        bool broker;                   // whether broker_for(asked) hands a connection over
    };
    for (const Case& c : std::initializer_list<Case>{
             {"a", "a", false, true},        // hosted, no listener: connected ahead
             {"b", "b", true, false},        // its own listener: no broker connection
             {"a", "b", std::nullopt, false}, // asked for another target: nothing
             {"b", "a", std::nullopt, false},
         }) {
        SCOPED_TRACE(c.ahead + " ahead, " + c.asked + " asked");
        DeliveryLookAhead ahead(w.home.path, w.root);
        ahead.start(c.ahead);
        EXPECT_EQ(ahead.listener_of(c.asked), c.listener);
        EXPECT_TRUE(ahead.alive());
        EXPECT_EQ(ahead.broker_for(c.asked).has_value(), c.broker);
        // Used once: asked again, nothing is handed over.
        EXPECT_EQ(ahead.listener_of(c.asked), std::nullopt);
        EXPECT_FALSE(ahead.broker_for(c.asked).has_value());
        // A probe asked after the answer was used is made afresh.
        EXPECT_TRUE(ahead.alive());
    }
}

TEST(DeliveryLookAhead, AListenerThatCameAfterTheAnswerIsSeenByTheNextLookAhead) {
    World w;
    DeliveryLookAhead ahead(w.home.path, w.root);
    ahead.start("a");
    EXPECT_EQ(ahead.listener_of("a"), false);
    EXPECT_TRUE(ahead.alive());
    (void)ahead.broker_for("a");
    ASSERT_TRUE(store::registry_insert("a", "127.0.0.1:3000", own_pid(), w.root));
    ahead.start("a");
    EXPECT_EQ(ahead.listener_of("a"), true);
    EXPECT_FALSE(ahead.broker_for("a").has_value());
}

TEST(DeliveryLookAhead, ADeadListenerRowIsPrunedByTheLookUp) {
    World w;
    ASSERT_TRUE(store::registry_insert("a", "127.0.0.1:1000", gone_pid(), w.root));
    DeliveryLookAhead ahead(w.home.path, w.root);
    ahead.start("a");
    EXPECT_EQ(ahead.listener_of("a"), false);
    EXPECT_EQ(store::registry_pid_of("a", w.root), std::nullopt);
    EXPECT_TRUE(ahead.alive());
    EXPECT_TRUE(ahead.broker_for("a").has_value());
}

// A daemon that answers the ping with something else: the broker connection
// the look-ahead made meanwhile is not handed over, and no delivery is tried
// on it.
TEST(DeliveryLookAhead, ABrokerConnectionIsHandedOverOnlyWhenTheDaemonAnswered) {
    vyn::testing::TempRuntime rt;
    TempDir home;
    const auto root = home.path / "qavery";
    std::filesystem::create_directories(root);
    auto seed = wire::transport_listen(daemon::daemon_socket_name_in(home.path, daemon::DaemonSocket::Seed));
    ASSERT_TRUE(seed);
    auto broker = wire::transport_listen(daemon::daemon_socket_name_in(home.path, daemon::DaemonSocket::Broker));
    ASSERT_TRUE(broker);
    std::thread answer([&] {
        auto conn = seed->accept();
        if (!conn) return;
        (void)wire::read_frame(*conn);  // the hello
        (void)wire::read_frame(*conn);  // the ping
        (void)wire::write_frame(*conn, wire::envelope_new("not-a-pong"));
    });
    DeliveryLookAhead ahead(home.path, root);
    ahead.start("a");
    EXPECT_FALSE(ahead.alive());
    EXPECT_FALSE(ahead.broker_for("a").has_value());
    answer.join();
}

TEST(DeliveryLookAhead, ADaemonThatNeverAnswersBoundsTheWaitsAndItsBrokerConnectionIsNotHandedOver) {
    vyn::testing::TempRuntime rt;
    TempDir home;
    const auto root = home.path / "qavery";
    std::filesystem::create_directories(root);
    // Listeners that never accept: the ping sits in the seed socket's backlog
    // unanswered, and the broker connection made meanwhile in the other's.
    auto wedged = wire::transport_listen(daemon::daemon_socket_name_in(home.path, daemon::DaemonSocket::Seed));
    ASSERT_TRUE(wedged);
    auto broker = wire::transport_listen(daemon::daemon_socket_name_in(home.path, daemon::DaemonSocket::Broker));
    ASSERT_TRUE(broker);
    DeliveryLookAhead ahead(home.path, root);
    const auto started = std::chrono::steady_clock::now();
    ahead.start("a");
    // The look-up does not wait for the daemon's answer.
    EXPECT_EQ(ahead.listener_of("a"), false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, daemon::probe_bound / 2);
    EXPECT_FALSE(ahead.alive());
    EXPECT_FALSE(ahead.broker_for("a").has_value());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, daemon::probe_bound - 50ms);
    EXPECT_LT(took, daemon::probe_bound + 1s);
}

}  // namespace
}  // namespace vyn::cli
