// A peer's serve-for across two daemons of the built binary on loopback, both
// in subnet "lab": B asks A to publish one of A's paths for B's endpoint bob.
// Without an origin A refuses, whatever else holds, and registers nothing;
// with the origin of a person's message that alice on A sent bob quoting the
// path, B's receiver asks on its own and A registers the path for bob, for a
// day.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "two_daemons.hpp"
#include "vyn/net/webmsg/owner_stream.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/serving/registry.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::serve_for_daemons_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using ::testing::HasSubstr;

const std::string quick_pump = R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

std::vector<store::ServedEntry> served_on(const std::filesystem::path& home) {
    auto registry = store::serving_registry_load(store::serving_registry_path_in(home));
    return registry ? registry->entries : std::vector<store::ServedEntry>{};
}

// Runs `body` with the environment of `h` (its home and socket directory).
template <class F>
auto as_node(const test::BinaryHome& h, F body) {
    test_support::ScopedEnv home("VYN_HOME", h.home().c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (h.home().parent_path() / "run").c_str());
    return body();
}

// The spawned agents of a test, stopped at its end.
struct Agents {
    std::vector<pid_t> pids;
    void stop() {
        for (pid_t pid : pids)
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                (void)test::wait_vyn(pid);
            }
        pids.clear();
    }
    ~Agents() { stop(); }
};

TEST(ServeForDaemons, RefusedWithoutAnOriginAndRegisteredWithOne) {
    // Two daemons on one machine each serve their docs and links on a port
    // of their own only where the test seam picks them.
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_EPHEMERAL_ADVISORY_PORTS");
    test::BinaryHome a;
    a.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    test::BinaryHome b;  // its environment holds from here on
    b.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
    Agents agents;  // stopped before the daemons' homes go

    auto a_cmd = test::client_of(a.home());
    auto b_cmd = test::client_of(b.home());
    const auto a_status = test::enabled_status(a_cmd);
    const auto b_status = test::enabled_status(b_cmd);
    ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
    const std::string a_node = *a_status.node_id_hex, b_node = *b_status.node_id_hex;
    ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
    ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
    for (const auto* home : {&a.home(), &b.home()}) {
        const auto heartbeat = store::identity_dir_in(*home) / "pump-heartbeat.json";
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(heartbeat); }, 60s));
    }
    ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
    ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));
    ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(a.home()), b_node,
                                           nlohmann::ordered_json(b_status.addr)));
    ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(b.home()), a_node,
                                           nlohmann::ordered_json(a_status.addr)));

    // bob listens on B, alice on A; each node's registry learns the other's.
    agents.pids.push_back(test::spawn_vyn({"ready", "bob"}, b.file("bob.out").string(), b.file("bob.err").string()));
    as_node(a, [&] {
        agents.pids.push_back(
            test::spawn_vyn({"ready", "alice"}, a.file("alice.out").string(), a.file("alice.err").string()));
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return test::registry_lists(a.home(), "bob", b_node); }, 90s)) << test::logs_of(a.home());
    ASSERT_TRUE(eventually([&] { return test::registry_lists(b.home(), "alice", a_node); }, 90s))
        << test::logs_of(b.home());

    const auto notes = a.file("notes.txt");
    std::ofstream(notes) << "the notes";

    // No origin: refused, and A publishes nothing.
    const auto refused = as_node(b, [&] {
        return net::webmsg::request_serve_for(daemon::daemon_socket_name_in(b.home(), daemon::DaemonSocket::Broker),
                                              b.home(), a_node, notes.string(), "bob", 60'000, std::nullopt);
    });
    EXPECT_EQ(refused.kind, net::webmsg::ServeForResult::Kind::OwnerError) << refused.message;
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.message, net::webmsg::web_access_denied_text);
    EXPECT_TRUE(served_on(a.home()).empty());
    EXPECT_TRUE(eventually([&] {
        return test::logs_of(a.home()).find("outcome=refused reason=ACCESS_DENIED: WEB:") != std::string::npos;
    }));

    // A person on A writes to bob and quotes the path: B's receiver asks A to
    // serve it, citing the message, and A ties the message to bob and the path.
    const auto sent = as_node(a, [&] {
        return test::run_vyn_with("have a look at " + notes.string() + " please\n",
                                  {"send", "bob", "--from", "alice", "--user-msg"});
    });
    ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    ASSERT_TRUE(eventually([&] { return !served_on(a.home()).empty(); }, 30s))
        << test::logs_of(a.home()) << test::logs_of(b.home());
    const auto entry = served_on(a.home()).front();
    EXPECT_EQ(entry.path, notes.string());
    EXPECT_EQ(entry.audience, "bob");
    EXPECT_EQ(entry.ttl_ms, 86'400'000u);
    ASSERT_TRUE(entry.origin);
    EXPECT_THAT(test_support::read_file(b.file("bob.out")), HasSubstr("msg-id=&quot;" + *entry.origin + "&quot;"));

    // The owner's line names the entry it registered, and the receiver's the link it got.
    ASSERT_TRUE(eventually(
        [&] { return test::logs_of(a.home()).find("outcome=registered") != std::string::npos; }, 30s))
        << test::logs_of(a.home()) << test::logs_of(b.home());
    EXPECT_THAT(test::logs_of(a.home()), HasSubstr("outcome=registered name=notes.txt ttl_ms=86400000 audience=bob"));

    agents.stop();
    test::stop_daemon(b);
    as_node(a, [&] {
        test::stop_daemon(a);
        return 0;
    });
}

}  // namespace
}  // namespace vyn::serve_for_daemons_e2e_test
