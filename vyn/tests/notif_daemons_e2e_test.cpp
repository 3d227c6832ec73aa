// Notifications between two real daemons of the built binary on loopback in
// one subnet: a subnet notification posted on A reaches, through A's
// notification step and B's notification feed, the spool of the agent that
// runs `vyn ready` on B as a notify EVENT; and B's approval of a two-way knock
// that A armed, written as one line on a stream B opens to A, opens A's side
// and tells A's knocker.
#include <gtest/gtest.h>
#include <signal.h>

#include "two_daemons.hpp"
#include "vyn/msg/notif/notif_post.hpp"
#include "vyn/net/answermsg/answermsg.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::notif_daemons_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
namespace kn = vyn::policy::knock;
namespace nw = vyn::net::wire;

// Both daemons run with these settings. At 500 ms a period, the 90 s allowed below for the
// notification covers about 180 periods, so a slow machine gets many tries.
const std::string quick_pump = R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

// The bodies of `endpoint`'s spool rows on the node of `home`, with their window.
std::vector<std::pair<std::string, std::string>> spooled(const std::filesystem::path& home,
                                                         const std::string& endpoint) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(home), endpoint);
    std::error_code ec;
    // The caller polls this from before the spool is sure to exist, so a missing directory, a
    // missing file or a failed open gives an empty list and the next poll tries again. With `ec`
    // passed, the check reports a file system error as false instead of throwing.
    if (!dir || !std::filesystem::exists(*dir / "spool.db", ec)) return rows;
    auto spool = store::spool_open(*dir);
    if (!spool) return rows;
    // `window` is a keyword in SQLite's grammar, hence the quotes around the column name.
    auto st = spool->prepare("SELECT body, \"window\" FROM messages ORDER BY id");
    if (!st) return rows;
    // An error in a step ends the loop just as the last row does, so the list may hold only the
    // rows read so far.
    while (st->step().value_or(false))
        rows.emplace_back(st->column_text(0), st->column_text(1));
    return rows;
}

// Opens a stream on `conn_id`, writes one line and finishes; what the other
// side answers up to its end.
std::string ask(wire::BrokerClient& cmd, wire::BrokerClient& sub, std::uint64_t conn_id, const std::string& line) {
    // `cmd` carries the requests and `sub` is kept for the events, so replies to requests and
    // stream data do not mix on one connection.
    auto opened = wire::broker_net_stream_open(cmd, conn_id);
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return {};
    // Subscribed before the line goes out, so the answer cannot arrive ahead of its listener. The
    // line is sent as given; its newline must already be in it.
    EXPECT_TRUE(wire::broker_net_stream_subscribe(sub, opened->stream_id, 0));
    EXPECT_TRUE(wire::broker_net_stream_send(cmd, opened->stream_id, line, std::nullopt, true));
    std::string bytes;
    // One bound for the whole exchange: each wait below gets the same deadline, so a trickle of
    // events cannot stretch it past 60 s.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto msg = wire::brain_event_loop(sub, deadline);
        if (!msg) break;
        // The answer may come in several pieces, which are joined in order; events of other
        // streams are passed over.
        if (auto* data = std::get_if<wire::StreamDataMsg>(&*msg); data && data->stream_id == opened->stream_id)
            bytes += data->bytes;
        if (auto* end = std::get_if<wire::NetStreamEof>(&*msg); end && end->stream_id == opened->stream_id) break;
        if (auto* error = std::get_if<wire::ErrorEvent>(&*msg)) ADD_FAILURE() << error->message;
    }
    // Also reached on a timeout, with whatever came by then, so the caller's exact comparison
    // fails on a cut answer.
    return bytes;
}

// Whether alice's access list on the node of `home` has a rule that allows bob as sender endpoint.
// Subject and decision must match in the same rule; a store that does not load counts as no rule.
bool reverse_rule_written(const std::filesystem::path& home) {
    auto access = policy::access::access_store_load_at(store::access_path_in(home));
    if (!access) return false;
    for (const auto& acl : access->endpoints)
        if (acl.endpoint == "alice")
            for (const auto& rule : acl.rules)
                if (rule.subject == policy::access::Subject::sender_endpoint("bob") &&
                    rule.decision == policy::access::RuleDecision::Allow)
                    return true;
    return false;
}

TEST(NotifDaemons, ASubnetRowReachesTheReadyPeerAgentAndAnApprovalOpensTheKnockersSide) {
    test::BinaryHome a;
    a.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    {
        test::BinaryHome b;
        b.keep_access_policy();
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        auto a_cmd = test::client_of(a.home());
        auto b_cmd = test::client_of(b.home());
        auto b_sub = test::client_of(b.home());
        const auto a_status = test::enabled_status(a_cmd);
        const auto b_status = test::enabled_status(b_cmd);
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        // Both ids are optional and are dereferenced right below.
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        const std::string a_node = *a_status.node_id_hex;
        const std::string b_node = *b_status.node_id_hex;
        // Written only now because the rosters need the node ids and addresses that the running
        // daemons report. Both homes get the same pair, so each node lists the other.
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));

        const pid_t bob = test::spawn_vyn({"ready", "bob"}, b.file("bob.out"), b.file("bob.err"));
        ASSERT_GT(bob, 0);
        // The post waits for bob's ready line, so the row finds an agent already there on B.
        ASSERT_TRUE(eventually(
            [&] { return test_support::read_file(b.file("bob.err")).find("READY:bob") != std::string::npos; }, 30s))
            << test_support::read_file(b.file("bob.err"));

        // A subnet row posted on A, where no endpoint lives.
        std::string notif_id;
        {
            // The runs above act on B's home through the environment; for this block it has to
            // name A's, and it goes back at the closing brace.
            test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
            test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
            auto db = store::notifs_open(store::notifs_db_path_in(a.home()));
            ASSERT_TRUE(db);
            // A counter of the test's own: the row only needs an id of A's.
            auto epoch = store::epoch_open_at(a.home() / "test-epoch");
            auto posted = msg::notif_post_simple(*db, a_node, epoch, "lab", "agent", "carol", "the build is <green>",
                                                 msg::notif_audience_load_in(a.home()),
                                                 store::endpoint_root_dir_in(a.home()), wire::now_unix_ms(),
                                                 net::notif::notif_hooks_in(a.home()));
            ASSERT_TRUE(posted) << posted.error();
            // Had A delivered the row itself, its arrival at bob would prove nothing about the way
            // between the daemons.
            EXPECT_NE(posted->routing.kind, msg::NotifRouting::Kind::Delivered) << "A has no endpoint to deliver to";
            notif_id = posted->row.notif_id;
        }
        // The whole body is compared: the id given on A must arrive unchanged, and the posted
        // `<green>` must arrive escaped as `&lt;green&gt;`.
        const std::string event = "<EVENT type=\"notify\" from=\"carol\" notif_id=\"" + notif_id +
                                  "\" subnet=\"lab\">the build is &lt;green&gt;</EVENT>";
        const auto notify_spooled = [&] {
            for (const auto& [body, window] : spooled(b.home(), "bob"))
                if (body == event && window == "active_only") return true;
            return false;
        };
        EXPECT_TRUE(eventually(notify_spooled, 90s)) << test::logs_of(b.home());

        // A knock from alice on A to bob on B, two-way: approving it opens alice to bob.
        const std::string knock_id = "k-00000000a11c";
        // The knock and its pre-authorisation go straight into A's store, in one update, while A's
        // daemon is running; no `vyn` command sends the knock.
        ASSERT_TRUE(kn::knock_store_update_at(store::knocks_path_in(a.home()), [&](kn::KnockStore& s) {
            s.knocks.push_back(kn::knock_mark_sent_to_node(
                kn::knock_mark_outbound(kn::knock_new(knock_id, "alice", "", "bob", kn::TargetTier::Endpoint,
                                                      {"MSG"}, true, false, wire::now_unix_ms())),
                b_node));
            // Knock id, subject and answerer node tie this entry to the one answer sent below: the
            // same id, from bob, over a connection dialed by B.
            kn::MutualPreAuth armed;
            armed.kind = kn::PreAuthKey::Knock;
            armed.key_id = knock_id;
            armed.owner = "alice";
            armed.subject = "bob";
            armed.surfaces = {"MSG"};
            armed.answerer_node = b_node;
            kn::pre_auth_upsert(s, armed);
            return true;
        }));

        auto dialed = wire::broker_net_dial(b_cmd, a_status.addr);
        ASSERT_TRUE(dialed) << dialed.error().text();
        // The test writes the approval itself, in B's name. Everything up to the stream's end is
        // compared, so a second line in the answer would fail too.
        EXPECT_EQ(ask(b_cmd, b_sub, dialed->conn_id,
                      nw::ndjson_encode_line(nw::answer_record_new(knock_id, "bob", true))),
                  "{\"outcome\":\"applied\"}\n")
            << test::logs_of(a.home());
        // Read without polling: once A has answered "applied", the rule, the spent entry and the
        // notice must already be stored.
        EXPECT_TRUE(reverse_rule_written(a.home()));
        auto knocks = kn::knock_store_load_at(store::knocks_path_in(a.home()));
        ASSERT_TRUE(knocks);
        // The spent entry is expected to stay in the store, marked as consumed. The size is
        // asserted first because the next line indexes it.
        ASSERT_EQ(knocks->pre_auths.size(), 1u);
        EXPECT_TRUE(knocks->pre_auths[0].consumed);

        auto db = store::notifs_open(store::notifs_db_path_in(a.home()));
        ASSERT_TRUE(db);
        auto rows = store::notifs_select_active(*db, "lab");
        ASSERT_TRUE(rows);
        std::vector<std::string> told;
        for (const auto& row : *rows)
            if (row.kind == "knock") {
                EXPECT_EQ(row.to_id, std::optional<std::string>("alice"));
                EXPECT_EQ(row.from_id, "bob");
                // The prefix shows that the notice was made on A, though it speaks for bob.
                EXPECT_TRUE(row.notif_id.starts_with(a_node + ":")) << row.notif_id;
                told.push_back(row.body);
            }
        // Comparing the whole list makes a missing notice and a repeated one both fail.
        EXPECT_EQ(told, std::vector<std::string>{"bob approved your knock — your side opened to them as you asked"});

        ::kill(bob, SIGTERM);
        (void)test::wait_vyn(bob);
        // B's daemon has to stop inside this scope, while its home still exists; A's outlives it
        // and is stopped last.
        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::notif_daemons_e2e_test
