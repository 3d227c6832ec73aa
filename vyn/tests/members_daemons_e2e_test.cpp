// The knock, redemption and answer members across two daemons of the built
// binary on loopback, both in subnet "lab", B hosting the ready agent bob
// that its pump advertises to A: A knocks on bob and B files
// the knock under A's node; a code B holds, sealed under lab's seed, routes
// from A to B and is redeemed there, which writes B's grant; and B's answer
// to a two-way knock that A armed is applied by A.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "two_daemons.hpp"
#include "vyn/cli/wansend/members.hpp"
#include "vyn/cli/wansend/sealed_code.hpp"
#include "vyn/net/codeseal/knock_code.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"

namespace vyn::members_daemons_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
namespace kn = policy::knock;
namespace ws = cli::wansend;

// The home's daemon and socket names, as its commands see them.
struct AsHome {
    explicit AsHome(const std::filesystem::path& home)
        : vyn_home("VYN_HOME", home.c_str()), runtime("XDG_RUNTIME_DIR", (home.parent_path() / "run").c_str()) {}
    test_support::ScopedEnv vyn_home;
    test_support::ScopedEnv runtime;
};

// Short periods, so registry passes come within the test's patience.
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

// The ready agent goes at the end of its scope, whatever ends the test.
struct StopsAgent {
    pid_t pid = -1;
    ~StopsAgent() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        (void)test::wait_vyn(pid);
    }
};

std::size_t access_rules_for(const std::filesystem::path& home, std::string_view endpoint) {
    auto access = policy::access::access_store_load_at(store::access_path_in(home));
    if (!access) return 0;
    for (const auto& acl : access->endpoints)
        if (acl.endpoint == endpoint) return acl.rules.size();
    return 0;
}

TEST(MembersDaemons, AKnockIsQueuedACodeIsRedeemedAndAnAnswerIsApplied) {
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

        // bob, a ready agent on B, reaches A's registry copy through B's pump.
        const auto out = b.file("bob.out"), err = b.file("bob.err");
        pid_t bob = test::spawn_vyn({"ready", "bob"}, out.string(), err.string());
        ASSERT_GT(bob, 0);
        StopsAgent stops_bob{bob};
        EXPECT_TRUE(eventually([&] { return test_support::read_file(err) == "READY:bob\n"; }, 20s))
            << test_support::read_file(err);
        ASSERT_TRUE(eventually([&] { return registry_lists(a.home(), "bob", b_node); }, 90s))
            << test::logs_of(a.home()) << test::logs_of(b.home());

        {
            AsHome on_a(a.home());
            const auto knocked = ws::knock_send_remote(
                a.home(), ws::KnockSendFields{"bob", "alice", "k-0123456789ab", {"MSG"}, false, false});
            EXPECT_EQ(knocked.kind, ws::KnockSendOutcome::Kind::Queued) << knocked.text << test::logs_of(b.home());
            EXPECT_EQ(knocked.node, b_node);
        }
        auto b_knocks = kn::knock_store_load_at(store::knocks_path_in(b.home()));
        ASSERT_TRUE(b_knocks);
        ASSERT_EQ(b_knocks->knocks.size(), 1u);
        EXPECT_EQ(b_knocks->knocks[0].id, "k-0123456789ab");
        EXPECT_EQ(b_knocks->knocks[0].knocker, "alice");
        EXPECT_EQ(b_knocks->knocks[0].knocker_node, a_node);
        EXPECT_EQ(b_knocks->knocks[0].target, "bob");

        // A code for bob minted on B, sealed under lab's seed with B's prefix.
        const net::KnockSecret secret{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
        ASSERT_TRUE(kn::knock_store_update_at(store::knocks_path_in(b.home()), [&](kn::KnockStore& knocks) {
            kn::KnockCode code;
            code.code = proto::hex_encode(secret);
            code.target = "bob";
            code.surfaces = {"MSG"};
            code.created_ms = ws::unix_now_ms();
            code.expires_ms = code.created_ms + 3'600'000;
            code.form = kn::CodeForm::Sealed;
            knocks.codes.push_back(code);
            return true;
        }));
        net::KnockRoute route{};
        ASSERT_TRUE(proto::hex_decode_into(std::string_view(b_node).substr(0, 8), route));
        const std::vector<proto::Bytes> seeds = {proto::Bytes(20, 0x5a)};
        const auto sealed = net::knock_code_seal(seeds, route, secret);
        {
            AsHome on_a(a.home());
            const auto routed = ws::sealed_code_route(a.home(), sealed);
            ASSERT_EQ(routed.kind, ws::SealedCodeRoute::Kind::ForNode) << ::testing::PrintToString(routed);
            EXPECT_EQ(routed.node, b_node);
            const auto redeemed = ws::code_redeem_remote(a.home(), routed.node, routed.code, "alice", false);
            EXPECT_EQ(redeemed.kind, ws::RedeemRemoteOutcome::Kind::Redeemed) << redeemed.text;
            EXPECT_EQ(redeemed.node, b_node);
            EXPECT_EQ(redeemed.target, "bob");
            EXPECT_EQ(redeemed.granted, std::vector<std::string>{"MSG"});
        }
        EXPECT_EQ(access_rules_for(b.home(), "bob"), 1u);

        // A armed a two-way knock on bob at B; B approves it.
        ASSERT_TRUE(kn::knock_store_update_at(store::knocks_path_in(a.home()), [&](kn::KnockStore& knocks) {
            kn::pre_auth_upsert(knocks, kn::MutualPreAuth{kn::PreAuthKey::Knock, "k-two", kn::PreAuthSide::OpensOwnSide,
                                                          "alice", "bob", {"MSG"}, b_node, false});
            return true;
        }));
        {
            AsHome on_b(b.home());
            const auto answered = ws::knock_answer_remote(b.home(), a_node, "k-two", "bob", true);
            EXPECT_EQ(answered.kind, ws::AnswerRemoteOutcome::Kind::Applied) << answered.text
                                                                              << test::logs_of(a.home());
            EXPECT_EQ(answered.node, a_node);
        }
        EXPECT_EQ(access_rules_for(a.home(), "alice"), 1u);

        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::members_daemons_e2e_test
