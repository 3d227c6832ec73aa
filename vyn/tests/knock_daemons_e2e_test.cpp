// `vyn knock send` and `vyn knock redeem` of the built binary across two
// daemons on loopback, both in subnet "lab", B hosting the ready agent bob
// that its pump advertises to A. The people at A knock on bob: B files the
// knock under A's node and A keeps its sent copy. Then A's agent alice
// redeems a code B minted for bob, sealed under lab's seed, with
// --send-receive: B writes bob's grant to alice, and A opens alice to bob.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "two_daemons.hpp"
#include "vyn/cli/wansend/frame.hpp"
#include "vyn/net/codeseal/knock_code.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"

namespace vyn::knock_daemons_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using ::testing::HasSubstr;
namespace kn = policy::knock;

struct AsHome {
    explicit AsHome(const std::filesystem::path& home)
        : vyn_home("VYN_HOME", home.c_str()), runtime("XDG_RUNTIME_DIR", (home.parent_path() / "run").c_str()) {}
    test_support::ScopedEnv vyn_home;
    test_support::ScopedEnv runtime;
};

const std::string quick_pump = R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

bool registry_lists(const std::filesystem::path& home, const std::string& endpoint, const std::string& node) {
    std::error_code ec;
    const auto file = store::registry_dir_path_in(home) / "lab.json";
    if (!std::filesystem::exists(file, ec)) return false;
    auto registry = net::registry::subnet_registry_from_text(test_support::read_file(file));
    if (!registry) return false;
    auto it = registry->by_id.find(endpoint);
    if (it == registry->by_id.end()) return false;
    for (const auto& instance : it->second)
        if (instance.node == node) return true;
    return false;
}

struct StopsAgent {
    pid_t pid = -1;
    ~StopsAgent() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        (void)test::wait_vyn(pid);
    }
};

const policy::access::EndpointAcl* acl_of(const std::filesystem::path& home, std::string_view endpoint,
                                          policy::access::AccessStore& holder) {
    auto access = policy::access::access_store_load_at(store::access_path_in(home));
    if (!access) return nullptr;
    holder = *access;
    for (const auto& acl : holder.endpoints)
        if (acl.endpoint == endpoint) return &acl;
    return nullptr;
}

TEST(KnockDaemons, PeopleKnockAcrossAndAnAgentRedeemsBothWays) {
    test::BinaryHome a;
    a.keep_access_policy();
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
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        const std::string a_node = *a_status.node_id_hex;
        const std::string b_node = *b_status.node_id_hex;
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

        const auto out = b.file("bob.out"), err = b.file("bob.err");
        pid_t bob = test::spawn_vyn({"ready", "bob"}, out.string(), err.string());
        ASSERT_GT(bob, 0);
        StopsAgent stops_bob{bob};
        EXPECT_TRUE(eventually([&] { return test_support::read_file(err) == "READY:bob\n"; }, 20s))
            << test_support::read_file(err);
        ASSERT_TRUE(eventually([&] { return registry_lists(a.home(), "bob", b_node); }, 90s))
            << test::logs_of(a.home()) << test::logs_of(b.home());

        const std::string b_short = b_node.substr(0, 8) + "\u2026";
        {
            AsHome on_a(a.home());
            const auto knocked = test::run_vyn({"knock", "bob", "--send-only", "--surfaces", "msg"});
            ASSERT_EQ(knocked.exit_code, 0) << knocked.err << test::logs_of(b.home());
            EXPECT_EQ(knocked.out, "knocked on bob at " + b_short + "\n  asking for: MSG\n  as: " + a_node +
                                       "\n      = the humans on this machine (not its agents)\n"
                                       "It is waiting in their inbox on " + b_short +
                                       " \u2014 nothing notifies them, so they may need asking.\n");
        }
        auto b_knocks = kn::knock_store_load_at(store::knocks_path_in(b.home()));
        ASSERT_TRUE(b_knocks);
        ASSERT_EQ(b_knocks->knocks.size(), 1u);
        EXPECT_EQ(b_knocks->knocks[0].knocker_node, a_node);
        EXPECT_EQ(b_knocks->knocks[0].target, "bob");
        EXPECT_TRUE(b_knocks->knocks[0].as_user);
        auto a_knocks = kn::knock_store_load_at(store::knocks_path_in(a.home()));
        ASSERT_TRUE(a_knocks);
        ASSERT_EQ(a_knocks->knocks.size(), 1u);
        EXPECT_EQ(a_knocks->knocks[0].id, b_knocks->knocks[0].id);
        EXPECT_EQ(a_knocks->knocks[0].target_node, b_node);
        EXPECT_TRUE(a_knocks->knocks[0].outbound);

        // A code for bob minted on B, sealed under lab's seed with B's prefix.
        const net::KnockSecret secret{1, 3, 5, 7, 9, 2, 4, 6, 8, 0};
        ASSERT_TRUE(kn::knock_store_update_at(store::knocks_path_in(b.home()), [&](kn::KnockStore& knocks) {
            kn::KnockCode code;
            code.code = proto::hex_encode(secret);
            code.target = "bob";
            code.surfaces = {"MSG"};
            code.created_ms = cli::wansend::unix_now_ms();
            code.expires_ms = code.created_ms + 3'600'000;
            code.form = kn::CodeForm::Sealed;
            knocks.codes.push_back(code);
            return true;
        }));
        net::KnockRoute route{};
        ASSERT_TRUE(proto::hex_decode_into(std::string_view(b_node).substr(0, 8), route));
        const std::vector<proto::Bytes> seeds = {proto::Bytes(20, 0x5a)};
        const auto sealed = net::knock_code_seal(seeds, route, secret);

        // alice, an agent endpoint of A, presents it.
        auto alice_dir = store::endpoint_dir_in(store::endpoint_root_dir_in(a.home()), "alice");
        ASSERT_TRUE(alice_dir);
        std::filesystem::create_directories(*alice_dir);
        ASSERT_TRUE(store::info_write_locked(
            *alice_dir, store::info_json_new("alice", "2026-01-01T00:00:00Z", 4'000'000u, "s-alice", "live_agent")));
        {
            AsHome on_a(a.home());
            test_support::ScopedEnv as_alice("VYN_ENDPOINT_ID", "alice");
            const auto redeemed = test::run_vyn({"knock", "redeem", sealed, "--send-receive"});
            ASSERT_EQ(redeemed.exit_code, 0) << redeemed.err << test::logs_of(b.home());
            EXPECT_EQ(redeemed.out,
                      "redeemed \u2014 you may now reach bob\n"
                      "  granted: MSG\n"
                      "reach is TWO-way \u2014 YOUR OWN --send-receive opened your side to bob.\n");
            EXPECT_THAT(redeemed.out + redeemed.err, ::testing::Not(HasSubstr(proto::hex_encode(secret))));

            const auto again = test::run_vyn({"knock", "redeem", sealed, "--send-only"});
            EXPECT_EQ(again.exit_code, 1);
            EXPECT_EQ(again.err,
                      "that code was not accepted (unknown, expired, already used, or too many attempts)\n");
        }
        policy::access::AccessStore b_access, a_access;
        const auto* bob_acl = acl_of(b.home(), "bob", b_access);
        ASSERT_NE(bob_acl, nullptr);
        ASSERT_EQ(bob_acl->rules.size(), 1u);
        EXPECT_EQ(bob_acl->rules[0].subject, policy::access::Subject::sender_endpoint("alice"));
        const auto* alice_acl = acl_of(a.home(), "alice", a_access);
        ASSERT_NE(alice_acl, nullptr);
        ASSERT_EQ(alice_acl->rules.size(), 1u);
        EXPECT_EQ(alice_acl->rules[0].subject, policy::access::Subject::sender_endpoint("bob"));

        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::knock_daemons_e2e_test
