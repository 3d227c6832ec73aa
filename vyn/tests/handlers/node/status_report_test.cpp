// The node status report: its line builders at their boundaries, the JSON
// record's keys, and the command through the built binary without a daemon
// (nothing started, nothing written).
#include "vyn/cli/handlers/node/status_report.hpp"

// The cases name only the fields they are about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

#include <signal.h>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::node_status_report_test {
namespace {

using Json = nlohmann::ordered_json;

// Most cases fill plain structs and call the report's line builders directly, passing the clock in
// as a number so that ages and exact text can be compared. The JSON case sends a NodeStatusFacts
// through node_status_json and json_view_document, and keys_of then lists the keys in document
// order, so those comparisons fix the order as well as the set. The last two cases run the built
// binary in a temporary home, first with no daemon and then with a live one and a ready endpoint,
// which must be started and awaited before status is read.
std::vector<std::string> keys_of(const Json& doc) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    return keys;
}

TEST(NodeStatusPieces, DaemonPidAndStateLines) {
    // Surrounding spaces and the newline are dropped before the number is read.
    EXPECT_EQ(daemon_pid(std::string(" 1234 \n")), 1234u);
    EXPECT_EQ(daemon_pid(std::string("abc")), std::nullopt);
    // 4,294,967,296 is 2^32, one more than 32 bits can hold; it is rejected rather than wrapped to
    // 0.
    EXPECT_EQ(daemon_pid(std::string("4294967296")), std::nullopt);
    EXPECT_EQ(daemon_pid(std::nullopt), std::nullopt);

    // The arguments are whether a daemon runs, the pid it reported and the pid from the file. With
    // no reported pid there is nothing to check the file against, so its number is printed as not
    // verified, whether or not a daemon runs.
    EXPECT_EQ(daemon_state_lines(false, std::nullopt, 4242),
              "daemon: not running\ndaemon.pid records 4242, not verified\n");
    EXPECT_EQ(daemon_state_lines(true, std::nullopt, 7), "daemon: running\ndaemon.pid records 7, not verified\n");
    // The reported pid wins, and the file's number is mentioned only because it differs; when the
    // two agree the second line disappears.
    EXPECT_EQ(daemon_state_lines(true, 100, 200), "daemon: running (pid 100)\nrecorded pid 200 is stale (daemon.pid)\n");
    EXPECT_EQ(daemon_state_lines(true, 100, 100), "daemon: running (pid 100)\n");
    EXPECT_EQ(daemon_state_lines(true, 100, std::nullopt), "daemon: running (pid 100)\n");
}

TEST(NodeStatusPieces, HeartbeatAtAndPastThreeRegistryPeriods) {
    const std::uint64_t now = 1'000'000;
    // An unbound endpoint is decided first: the tick here is as fresh as it can be, yet the pump
    // is shown as waiting.
    EXPECT_EQ(pump_heartbeat_lines(false, now, now, 90'000),
              "connection: no connection — net endpoint not bound (retrying in background)\n"
              "peer pump: waiting on network\n");
    EXPECT_EQ(pump_heartbeat_lines(true, std::nullopt, now, 90'000), "peer pump: no heartbeat recorded\n");
    // The window is inclusive. An age of 90,000 ms is still live and 90,001 ms is stalled, though
    // both print as 90s because the age is cut to whole seconds.
    EXPECT_EQ(pump_heartbeat_lines(true, now - 90'000, now, 90'000), "peer pump: live (last tick 90s ago)\n");
    EXPECT_EQ(pump_heartbeat_lines(true, now - 90'001, now, 90'000),
              "peer pump: STALLED (last tick 90s ago — advertising/connecting is not running; restart the daemon)\n");
    // A tick 5 seconds in the future reads as 0s ago; a plain unsigned subtraction would wrap to
    // an enormous age and report a stall.
    EXPECT_EQ(pump_heartbeat_lines(true, now + 5000, now, 90'000), "peer pump: live (last tick 0s ago)\n");
    // Three registry periods: 3 x 30,000 = 90,000 ms, the window used in the lines above.
    EXPECT_EQ(stall_window_ms(30'000), 90'000u);
    // Tripling this period does not fit in 64 bits, so the result stays at the maximum instead of
    // wrapping.
    EXPECT_EQ(stall_window_ms(UINT64_MAX / 2), UINT64_MAX);
}

TEST(NodeStatusPieces, ImageLinesAndTheResidentLayerAdvisory) {
    EXPECT_EQ(broker_image_line(std::string("0.70.0"), "0.70.0"), "broker image: 0.70.0 (matches installed)");
    EXPECT_EQ(coordinator_image_line(std::string("0.70.0"), "0.70.0"), "coordinator image: 0.70.0 (matches installed)");
    EXPECT_EQ(broker_image_line(std::nullopt, "0.70.0"),
              "broker image: not reported (the running daemon predates version reporting, or could not be queried).");
    const auto old = broker_image_line(std::string("0.67.9"), "0.70.0");
    EXPECT_TRUE(old.starts_with("broker image: 0.67.9 (running) — installed is 0.70.0; the network layer keeps "
                                "running 0.67.9 for the life of this daemon.\nNode-prefixed docs URLs"))
        << old;
    // These are older than the installed version too, but get no advisory. The docs URL note seen
    // for 0.67.9 does not apply from 0.68.0 on.
    for (const char* reported : {"0.68.0", "0.69.0"})
        EXPECT_EQ(broker_image_advisory(std::string(reported), "0.70.0"), std::nullopt) << reported;
    EXPECT_EQ(broker_image_advisory(std::nullopt, "0.70.0"), std::nullopt);
    // image_is_stale takes no installed version and compares with the build's own, so these
    // literals have to move when that version does.
    EXPECT_FALSE(image_is_stale(std::string("0.70.0")));
    EXPECT_TRUE(image_is_stale(std::string("0.69.0")));
    // A daemon that reports no version counts as stale, not as unknown.
    EXPECT_TRUE(image_is_stale(std::nullopt));

    EXPECT_EQ(stall_evicts_line(wire::StallEvictsReply{0, 0}), "brain subscribers: healthy (none stall-evicted)");
    // The second field is the time of the last eviction; at 0 the "last at" part is left out, and
    // at 9 it is printed.
    const auto two = stall_evicts_line(wire::StallEvictsReply{2, 0});
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->starts_with("brain subscribers: 2 stall-evicted since boot — a controller")) << *two;
    EXPECT_NE(stall_evicts_line(wire::StallEvictsReply{2, 9})->find("since boot (last at 9 epoch-ms) — "),
              std::string::npos);
}

TEST(NodeStatusPieces, PeerReachabilityStates) {
    const std::uint64_t now = 100'000;
    store::PumpHealth idle;
    // With no targets there is nothing to reach, so the text report drops the line, while the
    // one-word verdict still says idle. A missing record drops the line as well.
    EXPECT_EQ(peer_reachability_line(idle, now), std::nullopt);
    EXPECT_EQ(peer_health_word(idle), "idle");
    EXPECT_EQ(peer_reachability_line(std::nullopt, now), std::nullopt);

    store::PumpHealth connecting;
    connecting.targets = {"a", "b"};
    // Targets with neither a live peer nor a failure are still connecting, not degraded.
    EXPECT_EQ(peer_reachability_line(connecting, now), "peer reachability: connecting (0/2 peers up yet)");

    store::PumpHealth healthy = connecting;
    healthy.live_peers = 2;
    // 100,000 - 90,000 = 10,000 ms, printed as 10s ago.
    healthy.last_dial_ok_ms = 90'000;
    EXPECT_EQ(peer_reachability_line(healthy, now),
              "peer reachability: healthy (2/2 peers connected; last successful dial 10s ago)");

    store::PumpHealth degraded = connecting;
    degraded.failing = {{"a", "submit"}, {"b", "submit"}};
    // Both targets are failing, and 100,000 - 40,000 gives the 60s in the line. The two "never"
    // values come from times left unset.
    degraded.all_fail_since_ms = 40'000;
    EXPECT_EQ(peer_reachability_line(degraded, now),
              "peer reachability: DEGRADED — all 2/2 peers failing for 60s (stage: submit); last successful dial: "
              "never; last admitted registry update: never");
    EXPECT_EQ(peer_health_word(degraded), "degraded");

    // Copied from healthy, so the last good dial survives, but no failure start is set and the
    // duration prints as "?".
    store::PumpHealth partial = healthy;
    partial.live_peers = 1;
    // The two ratios have different bases: "1 of 2" is failing peers against targets, "1/3" is
    // live peers against peers_total.
    partial.peers_total = 3;
    partial.failing = {{"b", "connect"}};
    EXPECT_EQ(peer_reachability_line(partial, now),
              "peer reachability: DEGRADED (partial) — 1 of 2 peers unreachable for ? (stage: connect); 1/3 "
              "connected; last successful dial: 10s ago; last admitted registry update: never");

    // The failures are the same as in degraded; listing both nodes as offline turns the verdict
    // into peers-absent.
    store::PumpHealth absent = degraded;
    absent.node_offline = {"a", "b"};
    absent.node_offline_at_ms = 50'000;
    absent.last_registry_admit_ms = 50'000;
    // The 60s is counted from the start of the failures at 40,000; counting from the offline
    // record at 50,000 would give 50s.
    absent.any_fail_since_ms = 40'000;
    EXPECT_EQ(peer_health_word(absent), "peers-absent");
    EXPECT_TRUE(peer_reachability_line(absent, now)->starts_with(
        "peer reachability: peers unreachable: 2 of 2 peers' nodes are offline in the registry, for 60s"));
}

TEST(NodeStatusPieces, ProjectIndexAndAddressLines) {
    store::IndexWriterStats stats;
    stats.endpoints = 3;
    stats.projects = 2;
    stats.last_duration_ms = 15;
    // The three numbers are branch enumerations, tree scans and derivations, in the order the line
    // prints them. The generation time is still unset and reads as "never generated".
    stats.last_cycle = {1, 4, 2};
    EXPECT_EQ(project_index_line(stats),
              "project index: fresh — never generated, 3 endpoint(s) / 2 project(s), last cycle 15ms (1 branch enum, 4 "
              "tree scan(s), 2 derivation(s)), 0 stale read(s), 0 repair(s)");
    stats.pending_refresh = true;
    stats.generated_ms = 77;
    EXPECT_TRUE(project_index_line(stats)->starts_with("project index: refresh pending — generated at 77 epoch-ms,"));
    // pending_refresh is still set here, so this also shows that a failed cycle takes precedence
    // over a pending one.
    stats.last_error = "git: boom";
    EXPECT_TRUE(project_index_line(stats)->starts_with(
        "project index: last cycle FAILED (git: boom) — serving last-known-good — "));

    wire::NetStatusReply reply;
    reply.enabled = true;
    // An enabled network without an address record yields no line at all.
    EXPECT_EQ(self_address_line(reply), std::nullopt);
    reply.addr = Json::parse(R"({"id":")" + std::string(64, 'a') +
                             R"(","addrs":[{"Ip":"127.0.0.1:4433"},{"Relay":"https://relay.example/"}]})");
    // The id must be a real key for the address to read; a bad one shows no relay and no paths.
    const auto line = self_address_line(reply);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("this node's address: ")) << *line;

    // Without a relay in the record: none configured reads as direct paths
    // only; a configured one that holds no allocation now says what it does.
    reply.addr = Json::parse(R"({"id":")" + proto::public_key_hex(proto::signing_key_generate().public_key()) +
                             R"(","addrs":[{"Ip":"198.18.0.2:4433"}]})");
    EXPECT_EQ(self_address_line(reply),
              "this node's address: no relay (direct paths only); 1 direct path(s) advertised");
    // The word "none" reads the same as a relay field that is not set.
    reply.relay = "none";
    EXPECT_EQ(self_address_line(reply),
              "this node's address: no relay (direct paths only); 1 direct path(s) advertised");
    // Any direct paths are still counted, but the reason replaces "direct paths only", since a
    // relay is configured and just not usable now.
    reply.relay = "lost: the relay 198.18.0.9:3478 stopped answering";
    EXPECT_EQ(self_address_line(reply),
              "this node's address: no relay right now (lost: the relay 198.18.0.9:3478 stopped answering); 1 direct "
              "path(s) advertised");
}

TEST(NodeStatusPieces, SubnetRowsCountNodesOnceAndNeverBelowOne) {
    store::SubnetStore subnets;
    subnets.subnets.push_back({.name = "lab"});
    subnets.subnets.push_back({.name = "home"});
    store::RosterStore roster;
    roster.members.push_back({.pubkey_hex = "bb", .subnet = "lab"});
    // cc belongs to a subnet that is not in the store, so it adds no row and does not count
    // towards lab.
    roster.members.push_back({.pubkey_hex = "cc", .subnet = "other"});
    net::registry::RosterSnapshot snapshot;
    // bb is in both the roster and the snapshot, dd only in the snapshot, and aa is this node
    // itself. Nodes are merged by id, so lab comes to three, not five.
    snapshot["lab"].by_id["e1"] = {net::registry::Instance{.node = "bb"}, net::registry::Instance{.node = "dd"}};
    snapshot["lab"].by_id["e2"] = {net::registry::Instance{.node = "aa"}};
    const auto access = policy::access::access_store_default();
    const auto rows = subnet_rows_build(subnets, access, snapshot, roster, std::string("aa"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].node_count, 3u);  // aa, bb, dd
    // Endpoints are counted by id: e1 runs on two nodes but is one endpoint, which makes two with
    // e2.
    EXPECT_EQ(rows[0].endpoint_count, 2u);
    // home has no members and no instances; the one node is this one.
    EXPECT_EQ(rows[1].node_count, 1u);
    // Even when this node's id is unknown the count does not drop to zero.
    EXPECT_EQ(subnet_rows_build(subnets, access, snapshot, roster, std::nullopt)[1].node_count, 1u);
    EXPECT_EQ(node_subnet_lines(rows), "subnets:\n  lab  nodes=3 endpoints=2\n  home  nodes=1 endpoints=0\n");
    EXPECT_EQ(node_subnet_lines({}), "subnets: (none — this node is standalone)\n");
    // The last argument limits the result to the subnet of that name.
    EXPECT_EQ(subnet_rows_build(subnets, access, snapshot, roster, std::nullopt, std::string("home")).size(), 1u);
}

// The node's own id is its public key: the key file's seed never reaches a
// view, and the roster's row of this node is the same row, not a second one;
// a revoked member is not counted.
TEST(NodeStatusPieces, OwnNodeIdIsThePublicKeyAndCountsOnce) {
    vyn::test_support::TempDir home;
    EXPECT_EQ(own_node_id(home.path), std::nullopt);  // no key: nothing, and nothing minted
    EXPECT_FALSE(std::filesystem::exists(store::node_key_path_in(home.path)));
    // This call creates the key; own_node_id above must not, because a status report may not write
    // to the home.
    const auto key = store::node_key_load_or_create_at(store::node_key_path_in(home.path));
    ASSERT_TRUE(key);
    const std::string public_hex = proto::public_key_hex(key->public_key());
    const std::string seed_hex = store::node_key_seed_hex(*key);
    // Guards the next check: if the two strings were equal, it could not tell the public key from
    // the seed.
    ASSERT_NE(public_hex, seed_hex);
    EXPECT_EQ(own_node_id(home.path), public_hex);

    store::SubnetStore subnets;
    subnets.subnets.push_back({.name = "lab"});
    store::RosterStore roster;
    roster.members.push_back({.pubkey_hex = public_hex, .subnet = "lab"});
    roster.members.push_back({.pubkey_hex = "bb", .subnet = "lab"});
    // This node's id arrives twice, from the roster row and as the own id, and has to count once:
    // itself and bb make two.
    const auto rows = subnet_rows_build(subnets, policy::access::access_store_default(), {}, roster,
                                        own_node_id(home.path));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].node_count, 2u);

    // A revoked member's entry stays under its tombstone and counts no more.
    roster.tombstones.push_back({.pubkey_hex = "bb", .subnet = "lab"});
    // The roster still lists bb, so the drop from 2 to 1 comes from the tombstone alone.
    EXPECT_EQ(subnet_rows_build(subnets, policy::access::access_store_default(), {}, roster, own_node_id(home.path))[0]
                  .node_count,
              1u);
}

TEST(NodeStatusPieces, LocalEndpointLinesPadAndNeverCut) {
    std::vector<msg::LocalRosterRow> rows;
    rows.push_back({.id = "a1", .state = "ready", .ready = true, .online = true});
    // Two characters wider than the 28-column id field: the id is printed whole and pushes the
    // state column right, because a cut id could not be used to find the endpoint.
    rows.push_back({.id = std::string(30, 'x'), .state = "corrupt"});
    EXPECT_EQ(local_endpoint_lines(rows),
              "local endpoints:\n"
              "  a1                           ready          ready=true alive=true\n"
              "  " + std::string(30, 'x') + " corrupt        ready=false alive=false\n");
    EXPECT_EQ(local_endpoint_lines({}), "local endpoints: (none)\n");
}

TEST(NodeStatusPieces, PeerPathsOnePerNodeDirectWinsAndALostRelayIsNamed) {
    wire::NetStatusReply reply;
    // aa is relayed first and direct later, so the better path must win whatever the order. The
    // last two rows have a numeric node and no node at all. The result is sorted by id, which puts
    // aa ahead of bb.
    reply.peers = Json::array({{{"node", "bb"}, {"path", "relayed"}},
                               {{"node", "aa"}, {"path", "relayed"}},
                               {{"node", "aa"}, {"path", "direct"}},
                               {{"node", 7}, {"path", "direct"}},
                               {{"path", "direct"}}});
    reply.relay = "relayed at turn://198.18.0.9:50000";
    EXPECT_EQ(peer_paths_of(reply),
              (std::vector<std::pair<std::string, std::string>>{{"aa", "direct"}, {"bb", "relayed"}}))
        << "a node with any direct connection is direct; malformed rows are left out";
    EXPECT_EQ(peer_path_lines(reply),
              "relay: relayed at turn://198.18.0.9:50000\npeer connections:\n  aa  direct\n  bb  relayed\n");
    // The loss is repeated on bb's row but not on aa's, since a direct connection does not depend
    // on the relay.
    reply.relay = "lost: the relay 198.18.0.9:3478 stopped answering";
    EXPECT_EQ(peer_path_lines(reply),
              "relay: lost: the relay 198.18.0.9:3478 stopped answering\npeer connections:\n  aa  direct\n"
              "  bb  relayed (relay unavailable: lost: the relay 198.18.0.9:3478 stopped answering)\n");
    reply.relay = "none";
    reply.peers = Json::array();
    EXPECT_EQ(peer_path_lines(reply), "") << "no relay and no peer: nothing to say";
    // No reply from the daemon prints nothing, the same as a reply with nothing to tell.
    EXPECT_EQ(peer_path_lines(std::nullopt), "");
}

TEST(NodeStatusPieces, APeerThatSaidGoodbyeIsNoLongerCountedConnected) {
    store::PumpHealth held;
    store::health_set_targets(held, {"aa", "bb"}, 1000);
    store::health_set_connected(held, {"aa", "bb"});
    ASSERT_EQ(held.live_peers, 2u);
    wire::NetStatusReply reply;
    std::optional<store::PumpHealth> health = held;
    // departed is not set in this reply, so the record must come back unchanged.
    health_drop_departed(health, reply);
    EXPECT_EQ(health, held) << "no goodbye: the pump's count stands";
    // cc was never connected, so its goodbye changes nothing; removing bb brings the live count
    // from 2 to 1.
    reply.departed = std::vector<std::string>{"bb", "cc"};
    health_drop_departed(health, reply);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->connected, (std::set<std::string>{"aa"}));
    EXPECT_EQ(health->live_peers, 1u);
    // A missing health record stays missing; the call must not create an empty one, which would
    // read as idle.
    std::optional<store::PumpHealth> none;
    health_drop_departed(none, reply);
    EXPECT_FALSE(none);
}

TEST(NodeStatusJson, KeysInOrderAndAbsentValuesAsTheRecordSays) {
    NodeStatusFacts down;
    down.file_pid = 4242;
    const Json idle = json_view_document(node_status_json(down));
    // These eight keys are present even when nothing is known, with null for an unknown value, so
    // a reader can rely on them.
    EXPECT_EQ(keys_of(idle), (std::vector<std::string>{"running", "pid", "net_up", "pump_heartbeat_ms", "managed_by",
                                                       "managed_active", "subnets", "local_endpoints"}));
    EXPECT_EQ(idle["running"], false);
    // The pid file says 4242, but no daemon confirmed it, so the JSON gives null instead of an
    // unverified number.
    EXPECT_TRUE(idle["pid"].is_null());
    EXPECT_TRUE(idle["pump_heartbeat_ms"].is_null());

    // Filling the optional facts adds their keys after the fixed eight; a fact left unset leaves
    // its keys out rather than giving null.
    NodeStatusFacts up;
    up.broker_image = wire::BrokerImageReply{"0.70.0", 321, 322};
    up.net_status = wire::NetStatusReply{};
    up.net_status->enabled = true;
    up.net_status->node_id_hex = std::string(64, 'a');
    up.stall_evicts = wire::StallEvictsReply{0, 0};
    up.coordinator_image = wire::CoordinatorImageReply{std::string("0.69.0")};
    up.heartbeat_ms = 5;
    // An empty health record is enough to add both peer health keys, with idle as the verdict.
    up.health = store::PumpHealth{};
    up.local.push_back({.id = "a1", .state = "ready", .ready = true, .online = true});
    const Json full = json_view_document(node_status_json(up));
    EXPECT_EQ(keys_of(full),
              (std::vector<std::string>{"running", "pid", "net_up", "pump_heartbeat_ms", "managed_by", "managed_active",
                                        "subnets", "local_endpoints", "broker_image", "broker_stale",
                                        "coordinator_image", "coordinator_stale", "stall_evict_count",
                                        "stall_evict_last_ms", "peer_health", "peer_health_verdict", "node_id_hex",
                                        "peer_paths"}));
    // The pid is the first number of the broker's reply and is written as a string, not as a JSON
    // number.
    EXPECT_EQ(full["pid"], "321");
    EXPECT_EQ(full["broker_stale"], false);
    EXPECT_EQ(full["coordinator_stale"], true);
    EXPECT_EQ(full["peer_health_verdict"], "idle");
    EXPECT_EQ(full["local_endpoints"][0]["id"], "a1");
}

TEST(NodeStatusCommand, WithoutADaemonReportsAndWritesNothing) {
    test::BinaryHome home;
    { std::ofstream(home.home() / "daemon.pid") << "4242\n"; }
    // The braces above close the stream, so the pid file is complete on disk before the command
    // reads it.
    const auto text = test::run_vyn({"node", "status"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out,
              "daemon: not running\n"
              "daemon.pid records 4242, not verified\n"
              "managed-by: manual (no registered service)\n"
              "subnets: (none — this node is standalone)\n"
              "local endpoints: (none)\n");

    const auto json = test::run_vyn({"--json", "node", "status"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(doc["running"], false);
    EXPECT_TRUE(doc["pump_heartbeat_ms"].is_null());
    // With no daemon to ask, the network state is unknown, and null keeps that apart from a
    // network that is down.
    EXPECT_TRUE(doc["net_up"].is_null());
    // Nothing was started or created: no key, no access policy, no daemon.
    EXPECT_FALSE(std::filesystem::exists(store::node_key_path_in(home.home())));
    EXPECT_FALSE(std::filesystem::exists(store::access_path_in(home.home())));
    // A find result of 0 means the error starts with this code. It also shows that neither status
    // call left a daemon running.
    EXPECT_EQ(test::run_vyn({"node", "stop"}).err.find("DAEMON_NOT_RUNNING"), 0u);
}

TEST(NodeStatusCommand, ARunningDaemonAndAReadyPerch) {
    using namespace std::chrono_literals;
    test::BinaryHome home;
    home.keep_access_policy();
    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    // The ready command keeps running in the background to hold the endpoint, so it is signalled
    // and waited for at the end of the case.
    const pid_t a1 = test::spawn_vyn({"ready", "a1"}, home.file("a1.out"), home.file("a1.err"));
    ASSERT_GT(a1, 0);
    // Status must not be read before the endpoint has announced itself, or the a1 row might not be
    // there yet. On a timeout the captured stderr is printed to show why.
    ASSERT_TRUE(test_support::eventually(
        [&] { return test_support::read_file(home.file("a1.err")).find("READY:a1") != std::string::npos; }, 20s))
        << test_support::read_file(home.file("a1.err"));

    const auto text = test::run_vyn({"node", "status"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    const auto pid = home.daemon_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(text.out.starts_with(fmt::format("daemon: running (pid {})\n", *pid))) << text.out;
    EXPECT_NE(text.out.find("\nbroker image: 0.70.0 (matches installed)\n"), std::string::npos) << text.out;
    // The two letters and 26 spaces fill the 28-column id field, and the last space separates it
    // from the state.
    EXPECT_NE(text.out.find("\n  a1" + std::string(26, ' ') + " "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" ready=true alive=true\n"), std::string::npos) << text.out;

    const auto json = test::run_vyn({"--json", "node", "status"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(doc["running"], true);
    EXPECT_EQ(doc["pid"], std::to_string(*pid));
    EXPECT_EQ(doc["broker_image"], "0.70.0");
    EXPECT_EQ(doc["broker_stale"], false);
    const auto keys = keys_of(doc);
    // This has to stop the case on failure: the next check builds a range of eight from the start,
    // which would run past the end of a shorter list.
    ASSERT_GE(keys.size(), 8u);
    // Only the fixed keys are compared, since those after them depend on what the daemon answered.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
              (std::vector<std::string>{"running", "pid", "net_up", "pump_heartbeat_ms", "managed_by",
                                        "managed_active", "subnets", "local_endpoints"}));

    ::kill(a1, SIGTERM);
    (void)test::wait_vyn(a1);
    (void)test::run_vyn({"node", "stop"});
}

}  // namespace
}  // namespace vyn::cli::node_status_report_test
