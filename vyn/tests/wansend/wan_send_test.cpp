// The cross-node send's worker against a scripted broker: which targets are
// dialed at all, what goes out on the stream, how the peer's reply word
// becomes the handler's outcome and when an outbound contact is recorded; and
// the whole send when no daemon may be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "vyn/cli/wansend/presence.hpp"
#include "vyn/cli/wansend/wan_send.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/daemon_run.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/sys/unix_socket.hpp"
#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::cli::wansend::wan_send_test {
namespace {

using namespace std::chrono_literals;
using ::vyn::testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
using K = WanSendOutcome::Kind;
using ::testing::HasSubstr;
namespace reg = net::registry;
namespace contacts = policy::contacts;

const std::string own = "cccccccc" + std::string(56, '3');
const std::string peer_b = "bbbbbbbb" + std::string(56, '2');
const std::string peer_d = "dddddddd" + std::string(56, '4');
constexpr std::uint64_t stream = 5;  // the fake's first stream id

class WanSendWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& node : {peer_b, peer_d})
            ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(home_.path), node,
                                                   store::PeerAddress{{"id", node}}));
        snapshot_["lab"].by_id["bob"] = {instance(peer_b)};
        snapshot_["lab"].by_id["me"] = {instance(own)};
    }
    static reg::Instance instance(const std::string& node) {
        reg::Instance i;
        i.node = node;
        return i;
    }
    // The daemon's own broker socket name: a retry opens a connection of its own there.
    std::string socket() const { return daemon::daemon_socket_name_in(home_.path, daemon::DaemonSocket::Broker); }
    WanSendOutcome send(FakeBroker&, const std::string& target, std::chrono::milliseconds deadline = 2s) {
        auto client = wire::broker_connect_with_reader(socket(), 0, deadline, /*quiet=*/true);
        EXPECT_TRUE(client) << client.error().text();
        WanSendFields fields{target, "alice", "hi", std::string("alice"), std::string("agent")};
        return wan_send_worker(*client, snapshot_, own, home_.path, fields, own + ":cli:7");
    }
    std::vector<contacts::ContactRow> contact_rows() const { return contacts::contact_ledger_load(home_.path).rows; }

    test_support::TempDir runtime_;
    test_support::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path.c_str()};
    test_support::TempDir home_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    // The bound every try of one send shares: a send that is never answered
    // tries a few times in it, not for the daemon's whole 10 s.
    test_support::ScopedEnv bound_{"VYN_QUIC_OP_BOUND_MS", "1000"};
    RosterSnapshot snapshot_;
};

TEST_F(WanSendWorker, ARepliedWordBecomesTheOutcomeAndOnlyADeliveryIsAContact) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        K kind;
        std::string word;
        bool contact;
    };
    const std::vector<Case> cases = {
        {"spooled", {Step::data("{\"outcome\":\"spooled\"}\n")}, K::Delivered, "spooled", true},
        {"delivered", {Step::data("{\"outcome\":\"delivered\"}\n")}, K::Delivered, "delivered", true},
        {"duplicate", {Step::data("{\"outcome\":\"duplicate\"}\n")}, K::Delivered, "duplicate", true},
        {"refused", {Step::data("{\"outcome\":\"refused\"}\n")}, K::Refused, "", false},
        {"no perch", {Step::data("{\"outcome\":\"no_perch\"}\n")}, K::NoPerch, "", false},
        // Words are exact: this one is unknown, and so unconfirmed.
        {"an unknown word", {Step::data("{\"outcome\":\"Delivered\"}\n")}, K::Unconfirmed, "", false},
        {"an end without a reply, every time", {Step::end()}, K::Unconfirmed, "", false},
        {"silence", {}, K::PeerSilent, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(contacts::contacts_path_in(home_.path));
        FakeBroker broker(socket(), {});
        // Every try of one send gets the same answer.
        for (std::uint64_t i = 0; i < 8; ++i)
            broker.script_stream(stream + i, c.script);
        const auto out = send(broker, "lab:bob@bbbb", 300ms);
        EXPECT_EQ(out.kind, c.kind) << out.text;
        EXPECT_EQ(out.word, c.word);
        EXPECT_EQ(out.node, peer_b);
        const auto rows = contact_rows();
        if (c.contact) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].direction, contacts::ContactDirection::Outbound);
            EXPECT_EQ(rows[0].endpoint, "bob");
            EXPECT_EQ(rows[0].node, peer_b);
        } else {
            EXPECT_TRUE(rows.empty());
        }
    }
}

// A stream that ends with no answer may have carried the message: the send
// goes once more with the same op id, and the receiver's "duplicate" settles
// it as delivered instead of a failure a caller would retry into a copy.
TEST_F(WanSendWorker, ALostAnswerIsAskedAgainWithTheSameOpId) {
    FakeBroker broker(socket(), {});
    broker.script_stream(stream, {Step::end()});
    broker.script_stream(stream + 1, {Step::data("{\"outcome\":\"duplicate\"}\n")});
    const auto out = send(broker, "lab:bob@bbbb", 300ms);
    EXPECT_EQ(out.kind, K::Delivered);
    EXPECT_EQ(out.word, "duplicate");
    EXPECT_EQ(broker.dials().size(), 2u);
    const auto sends = broker.stream_sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].bytes, sends[1].bytes);
    EXPECT_THAT(sends[1].bytes, HasSubstr("\"op_id\":\"" + own + ":cli:7\""));
}

TEST_F(WanSendWorker, TheRecordCarriesTheBareEndpointAndTheHandlersFields) {
    FakeBroker broker(socket(), {});
    broker.script_stream(stream, {Step::data("{\"outcome\":\"delivered\"}\n")});
    ASSERT_EQ(send(broker, "lab:bob@bbbb").kind, K::Delivered);
    ASSERT_EQ(broker.dials().size(), 1u);
    EXPECT_EQ(broker.dials()[0], (proto::Json{{"id", peer_b}}));
    const auto sends = broker.stream_sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, "{\"target\":\"bob\",\"from\":\"alice\",\"body\":\"hi\",\"op_id\":\"" + own +
                                  ":cli:7\",\"sender_proven\":\"alice\",\"sender_origin\":\"agent\"}\n");
}

TEST_F(WanSendWorker, NothingIsDialedForALocalUnknownAmbiguousOrMalformedTarget) {
    snapshot_["lab"].by_id["twin"] = {instance(peer_b), instance(peer_d)};
    struct Case {
        std::string target;
        K kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"me", K::NotRemote, ""},
        {"nobody", K::NotRemote, ""},
        {"twin", K::Ambiguous, "several nodes hold 'twin' \u2014 pick one: twin@bbbbbbbb, twin@dddddddd"},
        {"bad id!", K::Failed, "bad address: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        FakeBroker broker(socket(), {});
        const auto out = send(broker, c.target);
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_THAT(out.text, ::testing::StartsWith(c.text));
        EXPECT_TRUE(broker.dials().empty());
        EXPECT_TRUE(broker.streams_opened_on().empty());
    }
}

TEST_F(WanSendWorker, ATargetOnlyAHintKnowsIsSentToItsNodeUnlessThatIsThisNode) {
    ASSERT_TRUE(contacts::contact_ledger_save(
        home_.path,
        contacts::ContactLedger{{{contacts::ContactDirection::Inbound, "carol", peer_d, unix_now_ms()},
                                 {contacts::ContactDirection::Inbound, "mine", own, unix_now_ms()}}}));
    {
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, {Step::data("{\"outcome\":\"delivered\"}\n")});
        const auto out = send(broker, "carol");
        EXPECT_EQ(out.kind, K::Delivered);
        EXPECT_EQ(out.node, peer_d);
    }
    FakeBroker broker(socket(), {});
    EXPECT_EQ(send(broker, "mine").kind, K::NotRemote);
    EXPECT_TRUE(broker.dials().empty());
}

TEST_F(WanSendWorker, ADialFailureOrAnUnroutableNodeFailsWithItsText) {
    {
        FakeBroker broker(socket(), {});
        broker.dial_error = "peer unreachable: no path";
        const auto out = send(broker, "bob");
        EXPECT_EQ(out.kind, K::Failed);
        EXPECT_EQ(out.text, "peer unreachable: no path");
        EXPECT_TRUE(broker.streams_opened_on().empty());
    }
    snapshot_["lab"].by_id["bob"] = {instance("not-a-key")};
    FakeBroker broker(socket(), {});
    const auto out = send(broker, "bob");
    EXPECT_EQ(out.kind, K::Failed);
    EXPECT_EQ(out.text, "no dialable address for not-a-key");
    EXPECT_TRUE(broker.dials().empty());
}

// A retry refused at the membership proofs: by this node's own roster (the
// peer was revoked here as the first try went out), it says nothing of that
// try, which the peer may hold; by the peer, it settles the tries before it.
// A dial refused at once wrote nothing anywhere.
TEST_F(WanSendWorker, ARetryRefusedHereLeavesAnUnansweredTryUnconfirmed) {
    struct Case {
        const char* name;
        bool revoked_here;
        std::size_t dials_answered;  // before the refusal
        K kind;
        std::vector<std::string> said;  // in the warning, else the failure's text
    };
    const std::vector<Case> cases = {
        {"revoked here after an unanswered try", true, 1, K::Unconfirmed, {"is revoked here", "earlier try"}},
        {"refused by the peer after an unanswered try", false, 1, K::Failed, {"refused by node " + peer_b}},
        {"revoked here before any try", true, 0, K::Failed, {"is revoked here"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store::RosterStore roster;
        if (c.revoked_here) store::roster_add_tombstone(roster, "lab", peer_b, "1");
        ASSERT_TRUE(store::roster_store_save_at(roster, store::roster_path_in(home_.path)));
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, {Step::end()});
        broker.dial_error = std::string(net::seed_proof_refused_text);
        broker.dials_before_error = c.dials_answered;
        auto client = wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
        ASSERT_TRUE(client) << client.error().text();
        const WanSendFields fields{"bob", "alice", "hi", std::string("alice"), std::string("agent")};
        const auto out = wan_send_routed(*client, WanRoute{"bob", peer_b, proto::Json{{"id", peer_b}}}, home_.path,
                                         fields, [] { return std::expected<std::string, std::string>(own + ":cli:7"); });
        EXPECT_EQ(out.kind, c.kind) << out.text << out.warning;
        for (const auto& words : c.said)
            EXPECT_THAT(c.kind == K::Unconfirmed ? out.warning : out.text, HasSubstr(words));
        if (c.kind == K::Unconfirmed) {
            EXPECT_EQ(out.node, peer_b);
        }
        EXPECT_EQ(broker.stream_sends().size(), c.dials_answered) << "what went out before the refusal";
    }
}

// The draw made ahead follows the daemon's answer: with no daemon to answer
// the ping nothing is drawn, and the leg then ensures the daemon itself.
TEST(CrossNodeFrame, ADrawAheadWithNoDaemonDrawsNothing) {
    test_support::TempDir home, runtime;
    test_support::ScopedEnv vyn_home("VYN_HOME", home.path.c_str());
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path.c_str());
    WanDrawAhead ahead(home.path);
    ahead.start();
    EXPECT_FALSE(ahead.daemon_answered());
    EXPECT_FALSE(ahead.take().has_value());
    EXPECT_FALSE(ahead.take().has_value());
    EXPECT_FALSE(std::filesystem::exists(store::cli_ops_path_in(home.path)));
}

// A daemon's process that holds its lock and does not answer (stopping, or
// every connection taken) deals nothing, and nothing is drawn beside it: the
// leg ensures the daemon and takes its number then.
TEST(CrossNodeFrame, ADrawAheadBesideASilentDaemonDrawsNothing) {
    test_support::TempDir home, runtime;
    test_support::ScopedEnv vyn_home("VYN_HOME", home.path.c_str());
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path.c_str());
    auto lock = sys::open_no_truncate(daemon::daemon_instance_lock_path_in(home.path), 0600);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(sys::try_lock_exclusive(*lock));
    WanDrawAhead ahead(home.path);
    ahead.start();
    EXPECT_FALSE(ahead.daemon_answered());
    EXPECT_FALSE(ahead.take().has_value());
    EXPECT_FALSE(std::filesystem::exists(store::cli_ops_path_in(home.path)));
}

// A daemon that takes the connection and never answers holds the ping past
// its bound: the send goes on without a number from it once the bound has
// passed, and neither the look-ahead's end nor a take waits for the ping.
TEST(CrossNodeFrame, ADrawAheadGivesUpOnASilentSocketWithinItsBound) {
    test_support::TempDir home, runtime;
    test_support::ScopedEnv vyn_home("VYN_HOME", home.path.c_str());
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path.c_str());
    auto path = sys::socket_path(daemon::daemon_socket_name_in(home.path, daemon::DaemonSocket::Seed));
    ASSERT_TRUE(path);
    auto silent = sys::UnixListener::bind(*path);  // never accepts, never answers
    ASSERT_TRUE(silent);
    const auto started = std::chrono::steady_clock::now();
    {
        WanDrawAhead ahead(home.path);
        ahead.start();
        EXPECT_FALSE(ahead.daemon_answered());
        EXPECT_FALSE(ahead.take().has_value());
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, daemon::probe_bound - 50ms);
    EXPECT_LT(took, daemon::probe_bound + 700ms) << "the ping's own read, a second past the bound, was waited for";
    EXPECT_FALSE(std::filesystem::exists(store::cli_ops_path_in(home.path)));
}

// A daemon's seed socket for the home that deals what `deal` gives.
class DealingDaemon {
  public:
    DealingDaemon(const std::filesystem::path& home, std::function<std::optional<std::uint64_t>()> deal)
        : name_(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Seed)) {
        daemon::SeedServeOptions options;
        options.cli_op = std::move(deal);
        served_ = std::async(std::launch::async, [this, options] {
            return daemon::seed_serve(name_, daemon::seed_map_new(), options);
        });
        for (int i = 0; i < 500 && !daemon::seed_ping(name_); ++i)
            std::this_thread::sleep_for(2ms);
    }
    ~DealingDaemon() {
        (void)daemon::seed_stop(name_);
        (void)served_.get();
    }

  private:
    std::string name_;
    std::future<std::expected<void, wire::IoError>> served_;
};

// The number comes with the daemon's answer and the file is left alone; a
// retry's second number is drawn from the file, past the dealt one. A daemon
// with none to give (an older one) leaves the draw to the file.
TEST(CrossNodeFrame, ADrawAheadTakesTheDaemonsNumberAndARetryDrawsPastIt) {
    test_support::TempDir home, runtime;
    test_support::ScopedEnv vyn_home("VYN_HOME", home.path.c_str());
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path.c_str());
    const auto counter = store::cli_ops_path_in(home.path);
    {
        DealingDaemon daemon(home.path, [] { return std::optional<std::uint64_t>(77); });
        WanDrawAhead ahead(home.path);
        ahead.start();
        EXPECT_TRUE(ahead.daemon_answered());
        auto drawn = ahead.take();
        ASSERT_TRUE(drawn && *drawn);
        EXPECT_EQ((**drawn).n, 77u);
        EXPECT_FALSE(std::filesystem::exists(counter)) << "a dealt number costs the sender no write";
        auto first = cli_op_origin_next(**drawn);
        auto retry = cli_op_origin_next(**drawn);
        ASSERT_TRUE(first && retry);
        EXPECT_EQ(first->op_id, 77u);
        EXPECT_EQ(retry->op_id, 78u);
        EXPECT_EQ(test_support::read_file(counter), "78");
        auto taken = cli_op_take(home.path);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->n, 77u) << "the leg without a look-ahead asks the daemon too";
    }
    DealingDaemon older(home.path, [] { return std::optional<std::uint64_t>(); });
    WanDrawAhead ahead(home.path);
    ahead.start();
    EXPECT_TRUE(ahead.daemon_answered());
    auto drawn = ahead.take();
    ASSERT_TRUE(drawn && *drawn);
    EXPECT_EQ((**drawn).n, 79u);
    EXPECT_EQ(test_support::read_file(counter), "79");
}

// The route and the carrier the look-ahead found carry the send of its own
// target: one broker connection (the one made ahead), the daemon's number,
// the target's node dialled. One made for another target serves nothing: the
// leg finds its own route and connects its own carrier.
TEST(CrossNodeFrame, ARouteFoundAheadCarriesTheSendOfItsTargetOnly) {
    test_support::TempDir home, runtime;
    test_support::ScopedEnv vyn_home("VYN_HOME", home.path.c_str());
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path.c_str());
    auto key = store::node_key_load_or_create_at(store::node_key_path_in(home.path));
    ASSERT_TRUE(key);
    const auto mine = proto::public_key_hex(proto::signing_key_public(*key));
    reg::SubnetRegistry lab;
    for (const auto& [endpoint, node] : {std::pair{"bob", peer_b}, std::pair{"dan", peer_d}}) {
        reg::Instance i;
        i.node = node;
        lab.by_id[endpoint] = {i};
        ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(home.path), node,
                                               store::PeerAddress{{"id", node}}));
    }
    std::filesystem::create_directories(store::registry_dir_in(home.path));
    std::ofstream(store::registry_dir_in(home.path) / "lab.json") << reg::subnet_registry_file_text(lab);
    std::uint64_t dealt = 76;
    DealingDaemon daemon(home.path, [&] { return std::optional<std::uint64_t>(++dealt); });
    const auto broker_socket = daemon::daemon_socket_name_in(home.path, daemon::DaemonSocket::Broker);
    const WanSendFields to_bob{"bob", "alice", "hi", std::nullopt, std::string("user")};
    struct Case {
        const char* ahead_for;
        int connections;
    };
    for (const auto& c : {Case{"bob", 1}, Case{"dan", 2}}) {
        SCOPED_TRACE(c.ahead_for);
        FakeBroker broker(broker_socket, {});
        broker.script_stream(stream, {Step::data("{\"outcome\":\"delivered\"}\n")});
        WanDrawAhead ahead(home.path);
        ahead.start(c.ahead_for);
        const auto out = wan_send_cli(home.path, to_bob, &ahead);
        EXPECT_EQ(out.kind, K::Delivered) << out.text;
        EXPECT_EQ(out.node, peer_b);
        ASSERT_EQ(broker.dials().size(), 1u);
        EXPECT_EQ(broker.dials()[0], (proto::Json{{"id", peer_b}}));
        const auto sends = broker.stream_sends();
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_THAT(sends[0].bytes, HasSubstr("\"op_id\":\"" + mine + ":cli:" + std::to_string(dealt) + "\""));
        EXPECT_EQ(broker.connections(), c.connections);
    }
}

// Under a standing operator stop no daemon is started: the send fails before
// its counter step and the probe answers "unknown", its first stage the error.
TEST(CrossNodeFrame, AnOperatorStopEndsTheSendAndTheProbeBeforeAnyCounterStep) {
    test_support::TempDir home, runtime;
    test_support::ScopedEnv vyn_home("VYN_HOME", home.path.c_str());
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path.c_str());
    ASSERT_TRUE(store::operator_stop_set_in(home.path));

    const auto sent = wan_send_cli(home.path, WanSendFields{"bob@bbbb", "alice", "hi", std::nullopt, "user"});
    EXPECT_EQ(sent.kind, K::Failed);
    EXPECT_EQ(sent.text,
              "not listening here, and the daemon that would reach the other nodes was stopped by the operator "
              "(`vyn node start` brings it back)");
    EXPECT_FALSE(std::filesystem::exists(store::cli_ops_path_in(home.path)));

    store::RosterWaitScope tracing(true);
    ::testing::internal::CaptureStderr();
    const auto state = presence_probe_cli(home.path, "bob", peer_b, "alice", "p-0123456789ab");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, presence_unknown);
    EXPECT_THAT(err, HasSubstr("presence.ensure_broker"));
    EXPECT_THAT(err, HasSubstr("endpoint=bob node=" + peer_b + " probe=p-0123456789ab producer=ensure_running"));
    EXPECT_THAT(err, HasSubstr("outcome=Err("));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("presence.ipc_connect_hello")));
}

TEST(PresenceFold, SilenceIsUnknownAndAnswersPassThrough) {
    using net::xnode::PresenceOutcome;
    EXPECT_EQ(presence_fold_silent(PresenceOutcome::Listening), 0);
    EXPECT_EQ(presence_fold_silent(PresenceOutcome::Busy), 1);
    EXPECT_EQ(presence_fold_silent(PresenceOutcome::Offline), 2);
    EXPECT_EQ(presence_fold_silent(PresenceOutcome::Unknown), 3);
    EXPECT_EQ(presence_fold_silent(PresenceOutcome::PeerSilent), 3);
}

}  // namespace
}  // namespace vyn::cli::wansend::wan_send_test
