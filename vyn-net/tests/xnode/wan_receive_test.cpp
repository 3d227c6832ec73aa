// The cross-node receiver on real spools in a home of the test's own: the
// duplicate memory (one row per operation id, also under two concurrent
// receipts), admission before anything is recorded, the registry standing
// for a claimed sending endpoint, the body's downgrade and its sender label,
// and the serve-for step's declined lines. Nothing listens and nothing is
// hosted here, so every landed message lands in the spool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vyn/msg/listener.hpp"
#include "vyn/net/xnode/wan_receive.hpp"
#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::xnode::wan_receive_test {
namespace {

using policy::access::AccessStore;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string peer_node(64, 'b');
const std::string other_node(64, 'c');

class WanReceive : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store::node_key_load_or_create_at(store::node_key_path_in(home_.path)));
        env.home = home_.path;
        env.endpoint_root = store::endpoint_root_dir_in(home_.path);
        env.broker_socket = (runtime_.path / "broker.sock").string();
        env.registry_nodes_of = [this](std::string_view endpoint) {
            auto it = registry.find(std::string(endpoint));
            return it == registry.end() ? std::vector<std::string>{} : it->second;
        };
        write_policy([](AccessStore&) {});
        add_perch("bob");
    }
    void write_policy(const std::function<void(AccessStore&)>& fill) {
        AccessStore s = policy::access::access_store_default();
        s.version = 2;
        fill(s);
        ASSERT_TRUE(policy::access::access_store_save_at(s, store::access_path_in(home_.path)));
    }
    void add_perch(const std::string& id) {
        auto d = env.endpoint_root / id;
        std::filesystem::create_directories(d);
        std::ofstream(d / "info.json") << "{}";
    }
    std::filesystem::path dir(const std::string& id = "bob") const { return env.endpoint_root / id; }
    static net::wire::WanMessage message(std::string op_id, std::string body = "hello") {
        return net::wire::WanMessage{"bob",        "alice",     std::move(body), std::move(op_id),
                                     std::nullopt, std::nullopt};
    }
    std::int64_t count(const std::string& table) const {
        auto db = store::spool_open(dir());
        EXPECT_TRUE(db);
        auto st = db->prepare("SELECT COUNT(*) FROM " + table);
        EXPECT_TRUE(st && *st->step());
        return st->column_int64(0);
    }
    // The landing and what the receiver wrote on standard error.
    std::pair<WanLanding, std::string> receive(const net::wire::WanMessage& m,
                                               const std::string& peer = peer_node) {
        ::testing::internal::CaptureStderr();
        auto landing = wan_receive(m, peer, env);
        return {landing, ::testing::internal::GetCapturedStderr()};
    }

    test_support::TempDir home_;
    test_support::TempDir runtime_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    test_support::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path.c_str()};
    std::map<std::string, std::vector<std::string>> registry;
    WanReceiveEnv env;
};

TEST_F(WanReceive, OneMessageTwiceIsSpooledOnceThenDuplicate) {
    test_support::ScopedEnv debug("VYN_LOG_DEBUG", "1");
    auto [first, first_err] = receive(message("op-1"));
    EXPECT_EQ(first, WanLanding::Spooled);
    EXPECT_EQ(wan_outcome_word(first), "spooled");
    EXPECT_THAT(
        first_err,
        HasSubstr(
            "HELPER_SERVE_FOR: target=bob outcome=declined reason=the delivered body is not an envelope"));
    auto [second, second_err] = receive(message("op-1", "hello again"));
    EXPECT_EQ(second, WanLanding::Duplicate);
    EXPECT_EQ(wan_outcome_word(second), "duplicate");
    // A duplicate is not delivered, so it asks nothing of the sending node.
    EXPECT_EQ(second_err, "");
    EXPECT_EQ(count("messages"), 1);
    EXPECT_EQ(count("wan_seen"), 1);
    auto rows = store::spool_peek_pending(dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].body, "hello");
    EXPECT_EQ((*rows)[0].from_id, "alice");
}

// The sender hears the landing as soon as the message is kept: a live
// delivery before the id's record, which only keeps a repeat out; a spooled
// one only once the spool holds it. What keeps nothing answers by its
// returned landing alone.
TEST_F(WanReceive, TheLandingIsAnsweredOnceKeptAndBeforeTheIdsRecord) {
    struct Seen {
        std::vector<WanLanding> landings;
        std::int64_t seen_rows = -1, message_rows = -1;
    };
    auto answered = [&](const net::wire::WanMessage& m) {
        Seen seen;
        const auto landing = wan_receive(m, peer_node, env, [&](WanLanding l) {
            seen.landings.push_back(l);
            seen.seen_rows = count("wan_seen");
            seen.message_rows = count("messages");
        });
        EXPECT_TRUE(seen.landings.empty() || seen.landings == std::vector<WanLanding>{landing});
        return std::pair{landing, seen};
    };
    {
        auto listener = msg::msg_listener_bind_in(env.endpoint_root, "bob", std::chrono::milliseconds(50));
        ASSERT_TRUE(listener) << listener.error();
        std::jthread reader([&](std::stop_token stop) {
            while (!stop.stop_requested())
                if (msg::msg_listener_recv(*listener)) break;
        });
        auto [landing, seen] = answered(message("op-live"));
        EXPECT_EQ(landing, WanLanding::DeliveredLive);
        ASSERT_EQ(seen.landings.size(), 1u);
        EXPECT_EQ(seen.seen_rows, 0);
        EXPECT_EQ(count("wan_seen"), 1);
    }
    auto [spooled, at_spool] = answered(message("op-spool"));
    EXPECT_EQ(spooled, WanLanding::Spooled);
    ASSERT_EQ(at_spool.landings.size(), 1u);
    EXPECT_EQ(at_spool.message_rows, 1);
    EXPECT_EQ(at_spool.seen_rows, 2);

    auto unknown = message("op-x");
    unknown.target = "carol";
    for (const auto& m : {message("op-spool"), unknown}) {
        auto [landing, seen] = answered(m);
        EXPECT_THAT(landing, ::testing::AnyOf(WanLanding::Duplicate, WanLanding::NoPerch));
        EXPECT_TRUE(seen.landings.empty()) << wan_landing_name(landing);
    }
}

TEST_F(WanReceive, ConcurrentReceiptsOfOneIdDeliverOnce) {
    for (int round = 0; round < 10; ++round) {
        const auto op = "op-race-" + std::to_string(round);
        std::vector<WanLanding> landings(4);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < landings.size(); ++i)
            threads.emplace_back([&, i] { landings[i] = wan_receive(message(op), peer_node, env); });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(std::ranges::count(landings, WanLanding::Spooled), 1) << op;
        EXPECT_EQ(std::ranges::count(landings, WanLanding::Duplicate), 3) << op;
    }
    EXPECT_EQ(count("messages"), 10);
    EXPECT_EQ(count("wan_seen"), 10);
}

TEST_F(WanReceive, ARefusalRecordsNothingAndAResendAfterTheRuleChangeLands) {
    write_policy([](AccessStore& s) { s.node.modes.all = policy::access::AccessMode::Closed; });
    auto m = message("op-2");
    m.sender_proven = "alice";
    auto [landing, err] = receive(m);
    EXPECT_EQ(landing, WanLanding::Refused);
    EXPECT_EQ(wan_outcome_word(landing), "refused");
    EXPECT_THAT(err, HasSubstr("ACCESS_REFUSED MSG to bob from " + peer_node));
    EXPECT_FALSE(std::filesystem::exists(dir() / "spool.db"));
    EXPECT_FALSE(std::filesystem::exists(store::contacts_path_in(home_.path)));

    write_policy([](AccessStore&) {});
    EXPECT_EQ(receive(m).first, WanLanding::Spooled);
    EXPECT_THAT(test_support::read_file(store::contacts_path_in(home_.path)), HasSubstr("\"alice\""));
}

// The receiver keeps what it parsed of the access rules, the roster and the
// subnets from one message to the next: each change still holds from the very
// next message. bob's node holds subnet lab closed, so a member of lab is
// refused and a node outside it comes in by the node's open default.
TEST_F(WanReceive, EveryChangeToTheRulesTheRosterOrTheSubnetsHoldsFromTheNextMessage) {
    write_policy([](AccessStore& s) {
        s.captured_subnets.push_back({"lab", {}});
        s.captured_subnets.back().modes.all = policy::access::AccessMode::Closed;
    });
    store::SubnetStore subnets;
    auto& lab = subnets.subnets.emplace_back();
    lab.name = "lab";
    lab.seed_hex = std::string(40, '1');
    lab.epoch = 1;
    ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home_.path)));
    auto roster_with = [&](bool member) {
        store::RosterStore roster;
        if (member) {
            auto& entry = roster.members.emplace_back();
            entry.pubkey_hex = peer_node;
            entry.subnet = "lab";
        }
        ASSERT_TRUE(store::roster_store_save_at(roster, store::roster_path_in(home_.path)));
    };
    int op = 0;
    auto lands = [&] { return receive(message("op-change-" + std::to_string(++op))).first; };

    roster_with(true);
    EXPECT_EQ(lands(), WanLanding::Refused);
    roster_with(false);
    EXPECT_EQ(lands(), WanLanding::Spooled) << "a peer the roster dropped is still taken for a member";
    roster_with(true);
    EXPECT_EQ(lands(), WanLanding::Refused) << "a peer the roster took back is still taken for a stranger";
    ASSERT_TRUE(store::subnet_store_write(store::SubnetStore{}, store::subnet_path_in(home_.path)));
    EXPECT_EQ(lands(), WanLanding::Spooled) << "a subnet this node left still counts";
    ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home_.path)));
    EXPECT_EQ(lands(), WanLanding::Refused);
    write_policy([](AccessStore&) {});
    EXPECT_EQ(lands(), WanLanding::Spooled) << "an opened rule does not hold";
    write_policy([](AccessStore& s) { s.node.modes.all = policy::access::AccessMode::Closed; });
    EXPECT_EQ(lands(), WanLanding::Refused) << "a closed rule does not hold";
}

TEST_F(WanReceive, NoPerchForAMissingEndpointAndAnIdThatIsNoPath) {
    auto m = message("op-3");
    m.target = "carol";
    EXPECT_EQ(receive(m).first, WanLanding::NoPerch);
    EXPECT_FALSE(std::filesystem::exists(dir("carol")));
    for (const char* bad : {"../bob", "", "a/b", "bob@x"}) {
        m.target = bad;
        EXPECT_EQ(receive(m).first, WanLanding::NoPerch) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "spool.db"));
}

TEST_F(WanReceive, AClaimedSenderCountsOnlyWhereTheRegistryListsIt) {
    // bob takes messages only from the endpoint alice.
    write_policy([](AccessStore& s) {
        auto& acl = policy::access::access_endpoint_acl_mut(s, "bob");
        acl.modes.all = policy::access::AccessMode::Closed;
        policy::access::AccessRule allow;
        allow.subject = policy::access::Subject::sender_endpoint("alice");
        acl.rules = {allow};
    });
    auto m = message("op-4");
    m.sender_proven = "alice";
    // alice lives on another node: this peer cannot borrow her name.
    registry["alice"] = {other_node};
    EXPECT_EQ(receive(m).first, WanLanding::Refused);
    registry["alice"] = {other_node, peer_node};
    auto [landing, err] = receive(m);
    EXPECT_EQ(landing, WanLanding::Spooled) << err;
    // Admitted by a rule and unknown to bob's monics: the message carries a warning.
    auto rows = store::spool_peek_pending(dir());
    ASSERT_TRUE(rows && rows->size() == 1u);
    auto event = proto::parse_event((*rows)[0].body);
    ASSERT_TRUE(event) << (*rows)[0].body;
    EXPECT_EQ(event->kind, std::optional<std::string>("msg"));
    EXPECT_TRUE(proto::event_attr(*event, "trust-warning").has_value()) << (*rows)[0].body;
}

TEST_F(WanReceive, ARuleAdmittedStrangerIsWarnedOncePerSession) {
    write_policy([](AccessStore& s) {
        auto& acl = policy::access::access_endpoint_acl_mut(s, "bob");
        acl.modes.all = policy::access::AccessMode::Closed;
        policy::access::AccessRule allow;
        allow.subject = policy::access::Subject::node(peer_node);
        acl.rules = {allow};
    });
    auto warned = [&](const std::string& op) {
        EXPECT_EQ(receive(message(op)).first, WanLanding::Spooled);
        auto rows = store::spool_peek_pending(dir());
        EXPECT_TRUE(rows && !rows->empty());
        auto event = proto::parse_event(rows->back().body);
        return event && proto::event_attr(*event, "trust-warning").has_value();
    };
    auto session = [&](const char* id) {
        ASSERT_TRUE(store::info_write_locked(dir(), store::info_json_new("bob", "1", 1, id, "ready_agent")));
    };
    session("s-1");
    EXPECT_TRUE(warned("op-w1"));
    EXPECT_FALSE(warned("op-w2"));
    session("s-2");
    EXPECT_TRUE(warned("op-w3"));
    // Without a session id nothing can be marked: every message warns.
    session("");
    EXPECT_TRUE(warned("op-w4"));
    EXPECT_TRUE(warned("op-w5"));
}

// The declined line comes with every ordinary message: at the default level a
// message received leaves no line in the daemon's log.
TEST_F(WanReceive, AnOrdinaryMessageWritesNoLineAtTheDefaultLevel) {
    test_support::ScopedEnv debug("VYN_LOG_DEBUG", nullptr);
    auto [landing, err] = receive(message("op-6"));
    EXPECT_EQ(landing, WanLanding::Spooled);
    EXPECT_EQ(err, "");
}

TEST_F(WanReceive, UserWordsFromAnUnlistedSenderArriveAsAPlainMessage) {
    const auto user_msg =
        proto::render_event("user-msg", {{"from", "alice"}, {"msg-id", "m-7"}}, "look at ~/notes.txt");
    test_support::ScopedEnv debug("VYN_LOG_DEBUG", "1");
    auto [landing, err] = receive(message("op-5", user_msg));
    EXPECT_EQ(landing, WanLanding::Spooled);
    EXPECT_THAT(err, HasSubstr("reason=envelope type is \"msg\", not a user-msg"));
    auto rows = store::spool_peek_pending(dir());
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ((*rows)[0].body, proto::render_msg_event("alice", "look at ~/notes.txt"));

    // Listed on the sending node, the person's words pass unchanged, and the
    // serve-for step asks the sending node for the quoted path.
    registry["alice"] = {peer_node};
    auto asked = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    env.serve_for = [asked](const HelperServeJob& job, std::string_view path, std::uint64_t) {
        std::lock_guard lock(asked->first);
        asked->second.push_back(job.sender_node + " " + std::string(path) + " " + job.msg_id.value_or(""));
        return ServeForOutcome{ServeForOutcome::Kind::Unanswered, "not now"};
    };
    EXPECT_EQ(receive(message("op-6", user_msg)).first, WanLanding::Spooled);
    EXPECT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(asked->first);
        return asked->second == std::vector<std::string>{peer_node + " ~/notes.txt m-7"};
    }));
    rows = store::spool_peek_pending(dir());
    ASSERT_TRUE(rows && rows->size() == 2u);
    EXPECT_EQ((*rows)[1].body, user_msg);
}

TEST_F(WanReceive, AnEmptyFromIsThePeersShortId) {
    auto m = message("op-8");
    m.from = "";
    EXPECT_EQ(wan_sender_label(m, peer_node), "bbbbbbbb…");
    EXPECT_EQ(receive(m).first, WanLanding::Spooled);
    auto rows = store::spool_peek_pending(dir());
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ((*rows)[0].from_id, "bbbbbbbb…");
}

TEST_F(WanReceive, AReplyLosesTheAdvisoriesAPeerMayNotSet) {
    const auto reply = proto::render_event("reply", {{"from", "alice"}, {"trust-warning", "fake"}}, "ok");
    EXPECT_EQ(receive(message("op-9", reply)).first, WanLanding::Spooled);
    auto rows = store::spool_peek_pending(dir());
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_THAT((*rows)[0].body, ::testing::Not(HasSubstr("trust-warning")));
}

TEST(HelperServeWorker, EachPathIsAskedAndOnlyServedOnesAreRecorded) {
    test_support::TempDir tmp;
    HelperServeJob job;
    job.paths = {"/a", "/b", "/c"};
    job.recipient = "bob";
    job.recipient_dir = tmp.path;
    int asked = 0;
    ServeForRequest serve = [&](const HelperServeJob&, std::string_view path, std::uint64_t ttl) {
        ++asked;
        EXPECT_EQ(ttl, 86'400'000u);
        if (path == "/b") return ServeForOutcome{ServeForOutcome::Kind::Unanswered, "no reply"};
        if (path == "/c") return ServeForOutcome{ServeForOutcome::Kind::Refused, "not yours\n"};
        return ServeForOutcome{ServeForOutcome::Kind::Served, "http://x/a"};
    };
    ::testing::internal::CaptureStderr();
    helper_serve_worker(job, serve);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(err,
              "HELPER_SERVE_FOR: path=/b outcome=unanswered reason=no reply\n"
              "HELPER_SERVE_FOR: path=/c outcome=refused reason=not yours\n");
    auto lines = store::helper_fetch_recent(tmp.path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].path, "/a");
    EXPECT_EQ(lines[0].msg_id, "");
}

}  // namespace
}  // namespace vyn::net::xnode::wan_receive_test
