// `vyn endpoint fork` across two daemons of the built binary on loopback,
// both in subnet "lab", B hosting the ready agent bob that its pump
// advertises to A and admitting A for FORK and DISCOVER on it: A's fork of
// bob@B is made on B by B's brain, and a second one onto the same new id is
// refused there with B's own reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "two_daemons.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"

namespace vyn::fork_daemons_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Both daemons take this configuration. The half-second pump periods keep short the wait until bob
// shows up in A's registry, and with the relay disabled the test itself hands each node the
// other's address further down.
const std::string quick_pump =
    R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

// Reads the registry file in `home` directly, without asking the daemon. A missing file, text that
// does not parse, an unknown endpoint and an endpoint listed only at other nodes all give false,
// so a caller can poll it until the entry arrives.
bool lab_registry_lists(const std::filesystem::path& home, const std::string& endpoint,
                        const std::string& node) {
    std::error_code ec;
    const auto file = store::registry_dir_path_in(home) / "lab.json";
    if (!std::filesystem::exists(file, ec)) return false;
    auto registry = net::registry::subnet_registry_from_text(test_support::read_file(file));
    if (!registry) return false;
    auto it = registry->by_id.find(endpoint);
    if (it == registry->by_id.end()) return false;
    // One endpoint id can have several instances, so finding the id is not enough: one of them
    // must sit at `node`.
    for (const auto& instance : it->second)
        if (instance.node == node) return true;
    return false;
}

// Ends the ready agent on scope exit, also when a failed ASSERT returns early. It is declared
// after `b`, so the agent is reaped before b's home object is destroyed.
struct StopsReadyAgent {
    pid_t pid = -1;
    ~StopsReadyAgent() {
        // A pid of 0 or -1 must not reach kill, which would signal the caller's whole process
        // group or every process it may signal.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        (void)test::wait_vyn(pid);
    }
};

TEST(ForkDaemons, AForkOfAnotherNodesEndpointIsMadeThereByThatNode) {
    test::BinaryHome a;
    a.keep_access_policy();
    // A fatal failure inside a helper returns only from that helper; the ASSERT_NO_FATAL_FAILURE
    // wrapper makes the test stop as well.
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    {
        test::BinaryHome b;  // its environment holds from here on
        b.keep_access_policy();
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        auto a_cmd = test::client_of(a.home());
        auto b_cmd = test::client_of(b.home());
        const auto a_status = test::enabled_status(a_cmd);
        const auto b_status = test::enabled_status(b_cmd);
        // Both ids are optionals and are dereferenced just below.
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        const std::string a_node = *a_status.node_id_hex;
        const std::string b_node = *b_status.node_id_hex;
        for (const auto* home : {&a.home(), &b.home()}) {
            const auto heartbeat = store::identity_dir_in(*home) / "pump-heartbeat.json";
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(heartbeat); }, 60s));
        }
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));
        // The addresses are stored crosswise, B's in A's home and A's in B's. They come from the
        // status of the running daemons, so this cannot move ahead of the starts.
        ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(a.home()), b_node,
                                               nlohmann::ordered_json(b_status.addr)));
        ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(b.home()), a_node,
                                               nlohmann::ordered_json(a_status.addr)));
        // The rule goes into B's store, since B decides about its own bob, and its subject is A's
        // node id. Assigning `rules` replaces whatever the list held before.
        ASSERT_TRUE(policy::access::access_store_update_at(
            store::access_path_in(b.home()), [&](policy::access::AccessStore& access) {
                auto& acl = policy::access::access_endpoint_acl_mut(access, "bob");
                policy::access::AccessRule allow;
                allow.subject = policy::access::Subject::node(a_node);
                allow.surfaces = {"FORK", "DISCOVER"};
                acl.rules = {allow};
                return true;
            }));

        const auto out = b.file("bob.out"), err = b.file("bob.err");
        // Output goes to files because the agent keeps running while the test polls for its READY
        // line.
        pid_t bob = test::spawn_vyn({"ready", "bob"}, out.string(), err.string());
        ASSERT_GT(bob, 0);
        StopsReadyAgent stops_bob{bob};
        EXPECT_TRUE(eventually([&] { return test_support::read_file(err) == "READY:bob\n"; }, 20s))
            << test_support::read_file(err);
        const auto bob_dir = store::endpoint_root_dir_in(b.home()) / "bob";
        if (!store::info_read(bob_dir)) {
            ASSERT_TRUE(
                store::info_write_locked(bob_dir, store::info_json_new("bob", "1", 1, "", "ready_agent")));
        }
        // The fork must wait for this: it is issued from A, which learns of bob at B through its
        // registry.
        ASSERT_TRUE(eventually([&] { return lab_registry_lists(a.home(), "bob", b_node); }, 90s))
            << test::logs_of(a.home()) << test::logs_of(b.home());

        // A node id starting 0123456789ab gives the address bob@01234567 for the command line and
        // 01234567 with an ellipsis for the expected messages.
        const std::string at_b = "bob@" + b_node.substr(0, 8);
        const std::string b_short = b_node.substr(0, 8) + "\u2026";
        {
            // B's environment is still in force, so both variables are pointed at A for the two
            // forks. They revert at the end of this block, before B's daemon is stopped.
            test_support::ScopedEnv vyn_home("VYN_HOME", a.home().c_str());
            test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
            auto forked = test::run_vyn({"endpoint", "fork", at_b, "bob-2", "--subnet", "lab"});
            EXPECT_EQ(forked.exit_code, 0) << forked.err << test::logs_of(b.home());
            EXPECT_EQ(forked.err, "FORKED:" + at_b + " -> bob-2 on " + b_short +
                                      " (home=lab, copied-then-independent)\n");

            // The same line again: bob-2 now exists on B, so the refusal must carry B's reason
            // back to A with exit code 1.
            auto again = test::run_vyn({"endpoint", "fork", at_b, "bob-2", "--subnet", "lab"});
            EXPECT_EQ(again.exit_code, 1);
            EXPECT_EQ(again.err, "FORK_REFUSED:" + at_b + " on " + b_short +
                                     " \u2014 taken: a perch already holds this id on this node\n");
        }
        // The disk settles where the fork was made: B's home has the record for bob-2, and A's
        // home has no such directory.
        const auto record = store::info_read(store::endpoint_root_dir_in(b.home()) / "bob-2");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, "ready_agent");
        EXPECT_EQ(record->home_subnet, "lab");
        EXPECT_FALSE(std::filesystem::exists(store::endpoint_root_dir_in(a.home()) / "bob-2"));

        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::fork_daemons_e2e_test
