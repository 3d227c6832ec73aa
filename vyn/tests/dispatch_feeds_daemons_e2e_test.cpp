// The brain's dispatcher behind real daemons of the built binary: a presence
// probe over the loopback connection is answered for a running `vyn ready`;
// between two daemons on loopback in one subnet, a knock from one is filed by
// the other under the node its connection proved, and a code minted at the
// other is redeemed from the first and writes its rule there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/knockmsg/knockmsg.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::dispatch_feeds_e2e_test {
namespace {

using test::run_vyn;
using test_support::eventually;
using namespace std::chrono_literals;
namespace nw = vyn::net::wire;

using test::client_of;
using test::enabled_status;
using test::join_lab;
using test::logs_of;
using test::start_daemon;
using test::stop_daemon;

// Opens a stream on `conn_id`, writes one record line and finishes; returns
// what the other side answers up to its end.
std::string ask(wire::BrokerClient& cmd, wire::BrokerClient& sub, std::uint64_t conn_id, const std::string& line,
                std::chrono::seconds wait = 60s) {
    auto opened = wire::broker_net_stream_open(cmd, conn_id);
    EXPECT_TRUE(opened) << opened.error().text();
    // EXPECT_TRUE records the failure but does not stop, so this return keeps the code below from
    // using a stream that was not opened.
    if (!opened) return {};
    // Requests go out on cmd and stream events are read from sub. The subscription is made before
    // the line is sent, so sub is already attached when an answer arrives.
    EXPECT_TRUE(wire::broker_net_stream_subscribe(sub, opened->stream_id, 0));
    EXPECT_TRUE(wire::broker_net_stream_send(cmd, opened->stream_id, line, std::nullopt, true));
    std::string bytes;
    // The deadline is fixed once, so unrelated messages cannot stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto msg = wire::brain_event_loop(sub, deadline);
        // Running out of messages is not reported here: the caller gets the bytes collected so
        // far, possibly none, and its own comparison has to notice.
        if (!msg) break;
        // An answer may come in several pieces, so they are joined. Data for other streams on the
        // same client is ignored, as is their end below.
        if (auto* data = std::get_if<wire::StreamDataMsg>(&*msg); data && data->stream_id == opened->stream_id)
            bytes += data->bytes;
        if (auto* end = std::get_if<wire::NetStreamEof>(&*msg); end && end->stream_id == opened->stream_id) break;
        // An error event fails the test but does not end the reading.
        if (auto* error = std::get_if<wire::ErrorEvent>(&*msg)) ADD_FAILURE() << error->message;
    }
    return bytes;
}

TEST(DispatchFeedsDaemons, APresenceProbeOverLoopbackFindsAReadyAgentListening) {
    test::BinaryHome a;
    a.keep_access_policy();
    // A fatal assertion inside a helper only leaves that helper; the wrapper makes it end this
    // test too.
    ASSERT_NO_FATAL_FAILURE(join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(start_daemon(a));
    const pid_t bob = test::spawn_vyn({"ready", "bob"}, a.file("bob.out"), a.file("bob.err"));
    ASSERT_GT(bob, 0);
    // The probe below is meaningful only once bob is up, so the test polls his standard error for
    // the READY line first.
    ASSERT_TRUE(eventually([&] { return test_support::read_file(a.file("bob.err")).find("READY:bob") !=
                                        std::string::npos; },
                           20s))
        << test_support::read_file(a.file("bob.err"));
    {
        // The clients live in this inner block so that they are gone before bob is signalled and
        // the daemon stopped.
        auto cmd = client_of(a.home());
        auto sub = client_of(a.home());
        ASSERT_TRUE(enabled_status(cmd).node_id_hex);
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        auto loop = wire::broker_net_dial_loopback(cmd);
        ASSERT_TRUE(loop) << loop.error().text();
        EXPECT_EQ(ask(cmd, sub, loop->conn_id,
                      nw::ndjson_encode_line(nw::presence_record_new("p-000000000001", "", "bob"))),
                  "{\"presence\":\"listening\"}\n");
        // Same connection, new stream: a name nobody is ready under shows that "listening" is not
        // a fixed answer.
        EXPECT_EQ(ask(cmd, sub, loop->conn_id,
                      nw::ndjson_encode_line(nw::presence_record_new("p-000000000002", "", "nobody"))),
                  "{\"presence\":\"offline\"}\n");
    }
    ::kill(bob, SIGTERM);
    (void)test::wait_vyn(bob);
    stop_daemon(a);
}

TEST(DispatchFeedsDaemons, AKnockIsFiledAndACodeRedeemedAcrossTwoDaemons) {
    test::BinaryHome a;
    a.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(start_daemon(a));
    {
        // b is declared inside the block, so its daemon is stopped and its home destroyed while a
        // is still up.
        test::BinaryHome b;
        b.keep_access_policy();
        ASSERT_NO_FATAL_FAILURE(join_lab(b.home()));
        const std::string secret = "00112233445566778899";
        {
            // The code is put straight into b's store rather than minted by a command, and saved
            // before b's daemon starts. It expires 3,600,000 ms, one hour, after its creation.
            policy::knock::KnockCode code;
            code.code = secret;
            code.target = "bob";
            code.surfaces = {"MSG"};
            code.created_ms = wire::now_unix_ms();
            code.expires_ms = code.created_ms + 3'600'000;
            code.form = policy::knock::CodeForm::Sealed;
            policy::knock::KnockStore store;
            store.codes.push_back(code);
            ASSERT_TRUE(policy::knock::knock_store_save_at(store, store::knocks_path_in(b.home())));
        }
        ASSERT_NO_FATAL_FAILURE(start_daemon(b));
        auto a_cmd = client_of(a.home());
        auto a_sub = client_of(a.home());
        auto b_cmd = client_of(b.home());
        const auto a_status = enabled_status(a_cmd);
        const auto b_status = enabled_status(b_cmd);
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        // The knock and the redeem below each open their own stream on this one connection.
        auto dialed = wire::broker_net_dial(a_cmd, b_status.addr);
        ASSERT_TRUE(dialed) << dialed.error().text();

        const auto knock = nw::knock_record_new("k-00000000000a", "alice", "bob", {"MSG"}, false, false);
        EXPECT_EQ(ask(a_cmd, a_sub, dialed->conn_id, nw::ndjson_encode_line(knock)), "{\"outcome\":\"queued\"}\n");
        // The store is read once, without polling, so the knock has to be on disk by the time
        // "queued" is answered.
        auto knocks = policy::knock::knock_store_load_at(store::knocks_path_in(b.home()));
        ASSERT_TRUE(knocks);
        ASSERT_EQ(knocks->knocks.size(), 1u);
        EXPECT_EQ(knocks->knocks[0].knocker, "alice");
        // The name alice comes from the record, but the node id was never passed to
        // knock_record_new; it has to match what a's own daemon reports.
        EXPECT_EQ(knocks->knocks[0].knocker_node, *a_status.node_id_hex);

        const auto redeem = nw::redeem_record_new("redeem-1", secret, "alice", false);
        const auto answer = ask(a_cmd, a_sub, dialed->conn_id, nw::ndjson_encode_line(redeem));
        // Only the first line is decoded. With no newline, find gives npos and substr takes the
        // whole answer.
        auto reply = nw::ndjson_decode_line<nw::RedeemReply>(std::string_view(answer).substr(0, answer.find('\n')));
        ASSERT_TRUE(reply) << answer;
        EXPECT_EQ(reply->outcome, "redeemed");
        EXPECT_EQ(reply->target, "bob");
        auto access = policy::access::access_store_load_at(store::access_path_in(b.home()));
        ASSERT_TRUE(access);
        // Set when some rule under bob has alice as its subject; the other fields of the rule are
        // not checked.
        bool granted = false;
        for (const auto& acl : access->endpoints)
            for (const auto& rule : acl.rules)
                granted |= acl.endpoint == "bob" && rule.subject.value == "alice";
        EXPECT_TRUE(granted);
        stop_daemon(b);
    }
    stop_daemon(a);
}

TEST(DispatchFeedsDaemons, APresenceProbeIsAdmittedByTheAskingNodeNotByItsClaims) {
    test::BinaryHome a;
    a.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(start_daemon(a));
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(join_lab(b.home()));
        auto closed = policy::access::access_store_default();
        closed.version = 2;
        // b is closed at node level before its daemon starts, which is why the refusal expected
        // below names the tier NodeMode.
        closed.node.modes.all = store::AccessMode::Closed;
        ASSERT_TRUE(policy::access::access_store_save_at(closed, store::access_path_in(b.home())));
        ASSERT_NO_FATAL_FAILURE(start_daemon(b));
        // bob really is listening on b, so the missing answer below cannot be put down to his
        // absence.
        const pid_t bob = test::spawn_vyn({"ready", "bob"}, b.file("bob.out"), b.file("bob.err"));
        ASSERT_GT(bob, 0);
        ASSERT_TRUE(eventually(
            [&] { return test_support::read_file(b.file("bob.err")).find("READY:bob") != std::string::npos; }, 20s));

        auto a_cmd = client_of(a.home());
        auto a_sub = client_of(a.home());
        auto b_cmd = client_of(b.home());
        const auto a_status = enabled_status(a_cmd);
        const auto b_status = enabled_status(b_cmd);
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        auto dialed = wire::broker_net_dial(a_cmd, b_status.addr);
        ASSERT_TRUE(dialed) << dialed.error().text();

        const auto probe = nw::ndjson_encode_line(nw::presence_record_new("p-000000000003", "carol", "bob"));
        // An empty result can mean a stream ended without data or 15 seconds of silence, so the
        // log line checked next is what proves a refusal. That line names a's node id, not the
        // claimed carol.
        EXPECT_EQ(ask(a_cmd, a_sub, dialed->conn_id, probe, 15s), "");
        const auto refused = "ACCESS_REFUSED MSG to bob from " + *a_status.node_id_hex + " (tier NodeMode)";
        EXPECT_TRUE(eventually([&] { return logs_of(b.home()).find(refused) != std::string::npos; }, 20s))
            << logs_of(b.home());

        // The rule is added while b's daemon runs, with no restart. Its subject is a's node id;
        // carol appears nowhere in it.
        ASSERT_TRUE(policy::access::access_store_update_at(store::access_path_in(b.home()), [&](auto& access) {
            policy::access::AccessRule allow;
            allow.subject = policy::access::Subject::node(*a_status.node_id_hex);
            policy::access::EndpointAcl acl;
            acl.endpoint = "bob";
            acl.rules.push_back(allow);
            access.endpoints.push_back(acl);
            return true;
        }));
        // The very same probe line on the same connection is now answered, so the new rule alone
        // made the difference.
        EXPECT_EQ(ask(a_cmd, a_sub, dialed->conn_id, probe), "{\"presence\":\"listening\"}\n");
        ::kill(bob, SIGTERM);
        (void)test::wait_vyn(bob);
        stop_daemon(b);
    }
    stop_daemon(a);
}

}  // namespace
}  // namespace vyn::dispatch_feeds_e2e_test
