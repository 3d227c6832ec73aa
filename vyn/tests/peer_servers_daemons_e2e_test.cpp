// The peer servers behind two daemons of the built binary on loopback, both
// in subnet "lab": B answers A's serve probe; A's broker client attaches as
// controller to a `cat` session on B and gets its own typing back, until an
// endpoint rule on B denies A's node; and a seal minted for "lab" on A reaches
// B's seal store through the pump's seal step and B's intake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "two_daemons.hpp"
#include "vyn/net/xnode/attach_serve.hpp"
#include "vyn/net/xnode/serve_probe.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/seal/seal_store.hpp"

namespace vyn::peer_servers_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
namespace at = net::attach;

const std::string quick_pump = R"({"relay": "disabled", "notif_pump_period_ms": 500})";

// Attaches as controller to endpoint "e" over the connection, types, and
// collects the output until `want` shows or the stream ends. Returns the
// output seen and whether any record at all came back.
struct Attached {
    std::string output;
    std::size_t records = 0;
    bool ended = false;
};
Attached attach_and_type(wire::BrokerClient& a, std::uint64_t conn, const std::string& want) {
    Attached out;
    auto stream = net::xnode::attach_open(a, conn, wire::StreamLifetime::Durable, 0, 0, at::AttachIntent::Control,
                                          std::string("e"), std::nullopt, false, std::nullopt);
    EXPECT_TRUE(stream) << stream.error().text();
    if (!stream) return out;
    EXPECT_TRUE(wire::broker_net_stream_subscribe(a, *stream, 0));
    EXPECT_TRUE(net::xnode::attach_send_input(a, *stream, "ping\r", 1));
    net::wire::NdjsonDecoder<at::AttachRecord> decoder;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && out.output.find(want) == std::string::npos) {
        auto msg = wire::brain_event_loop(a, until);
        if (!msg) break;
        if (auto* data = std::get_if<wire::StreamDataMsg>(&*msg); data && data->stream_id == *stream) {
            for (const auto& record : net::wire::ndjson_decode_batch(decoder, data->bytes)) {
                ++out.records;
                if (const auto* o = std::get_if<at::Output>(&record))
                    out.output += proto::b64_decode(o->data_b64).value_or("");
            }
        } else if (auto* eof = std::get_if<wire::NetStreamEof>(&*msg); eof && eof->stream_id == *stream) {
            out.ended = true;
            break;
        }
    }
    // The rc client's detach: our side of the stream ends.
    (void)wire::broker_net_stream_send(a, *stream, {}, std::nullopt, /*finish=*/true);
    return out;
}

TEST(PeerServersDaemons, ProbeAttachAndSealsAcrossTwoDaemons) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    a.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        b.keep_access_policy();
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        auto a_cmd = test::client_of(a.home());
        auto b_cmd = test::client_of(b.home());
        const auto a_status = test::enabled_status(a_cmd);
        const auto b_status = test::enabled_status(b_cmd);
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        const std::string a_node = *a_status.node_id_hex;

        auto dialed = wire::broker_net_dial(a_cmd, b_status.addr);
        ASSERT_TRUE(dialed) << dialed.error().text();

        // The serve probe.
        auto lab = net::xnode::serve_probe_ask(a_cmd, dialed->conn_id, "lab");
        ASSERT_TRUE(lab) << lab.error().text();
        EXPECT_TRUE(*lab);
        auto other = net::xnode::serve_probe_ask(a_cmd, dialed->conn_id, "other");
        ASSERT_TRUE(other) << other.error().text();
        EXPECT_FALSE(*other);

        // A control attach to a `cat` session on B.
        wire::SpawnReq cat;
        cat.program = "cat";
        cat.rows = 24;
        cat.cols = 80;
        cat.endpoint = "e";
        auto spawned = wire::broker_spawn(b_cmd, cat);
        ASSERT_TRUE(spawned) << spawned.error().text();
        {
            auto a_rc = test::client_of(a.home());
            auto typed = attach_and_type(a_rc, dialed->conn_id, "ping");
            EXPECT_THAT(typed.output, ::testing::HasSubstr("ping")) << test::logs_of(b.home());
        }

        // An endpoint rule on B denies A's node the control surface: no record comes back.
        {
            auto store = policy::access::access_store_default();
            store.version = 2;
            policy::access::AccessRule deny;
            deny.subject = policy::access::Subject::node(a_node);
            deny.surfaces = {"RC_ATTACH"};
            deny.decision = policy::access::RuleDecision::Deny;
            store.endpoints.push_back(policy::access::EndpointAcl{"e", {deny}, {}});
            ASSERT_TRUE(policy::access::access_store_save_at(store, store::access_path_in(b.home())));
            auto a_rc = test::client_of(a.home());
            auto refused = attach_and_type(a_rc, dialed->conn_id, "never");
            EXPECT_TRUE(refused.ended);
            EXPECT_EQ(refused.records, 0u);
            EXPECT_TRUE(eventually(
                [&] {
                    return test::logs_of(b.home()).find("ACCESS_REFUSED RC_ATTACH to e from " + a_node +
                                                        " (tier EndpointRule(") != std::string::npos;
                },
                20s))
                << test::logs_of(b.home());
        }

        // A seal of "lab" on A reaches B through one seal step.
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));
        std::string token;
        ASSERT_TRUE(store::seal_store_update_at(store::seals_path_in(a.home()), [&](store::SealStore& seals) {
            auto minted = store::seal_mint_unsigned(seals, "ship it", "lab:ann@" + a_node, "totp", 1);
            if (minted) token = minted->token;
            return minted.has_value();
        }));
        EXPECT_TRUE(eventually(
            [&] { return store::seal_store_find(store::seal_store_read(store::seals_path_in(b.home())), token); },
            90s))
            << test::logs_of(b.home());
        test::stop_daemon(b, /*force=*/true);  // B still hosts the `cat` session
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::peer_servers_e2e_test
