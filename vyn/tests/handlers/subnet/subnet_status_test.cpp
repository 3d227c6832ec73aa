// `vyn subnet status`: the subnet table's widths, the node rows and their
// table, the probe barrier's order, batching and ceiling, and the command
// through the built binary without a daemon.
#include "vyn/cli/handlers/subnet/status.hpp"

// The cases name only the fields they are about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/handlers/subnet/probe_barrier.hpp"

namespace vyn::cli::subnet_status_test {
namespace {

using net::registry::Instance;
using net::registry::Status;

// The mode column is as wide as its longest text, the 35 characters of none_mode. Its dash takes
// three bytes, so a width counted in bytes would be 37 and would push CAPTURED HERE two places to
// the right.
TEST(SubnetTable, WidthsCountBytesForNamesAndCharactersForModes) {
    std::vector<SubnetRow> rows;
    rows.push_back({.name = "lab", .node_count = 2, .endpoint_count = 5, .declared = store::AccessMode::Open});
    // Just the name is given. The expected row shows the defaults: one node, no endpoints, no
    // declared mode and nothing captured.
    rows.push_back({.name = "old"});
    rows.push_back({.name = "shut",
                    .captured_text = std::string("closed (DISCOVER open (default), WEB open (default))"),
                    .declared = store::AccessMode::Closed});
    const std::string none_mode = "(none — minted before subnet modes)";
    // The blanks that fill the four letters of open up to 35; the two further spaces in the
    // expected text are the gap between columns.
    const std::string pad = std::string(35 - 4, ' ');
    EXPECT_EQ(subnet_table_text(rows, true, false),
              "SUBNET  NODES  ENDPOINTS  MODE" + pad + "  CAPTURED HERE\n"
              "lab     2      5          open" + pad + "  (none — chain bottoms out open)\n"
              "old     1      0          " + none_mode + "  (none — chain bottoms out open)\n"
              "shut    1      0          closed" + std::string(35 - 6, ' ') +
                  "  closed (DISCOVER open (default), WEB open (default))\n");

    // A multi-byte name widens the column by its bytes, and every row alike.
    const std::string wide = subnet_table_text({{.name = "ラボ", .declared = store::AccessMode::Open}}, true, false);
    // The name is two characters in six bytes, so the column stays at the six of the SUBNET
    // heading. The cell itself is filled by characters: four blanks to reach six, then the gap of
    // two, which makes the six spaces searched for in the next check.
    EXPECT_TRUE(wide.starts_with("SUBNET  NODES")) << wide;  // 6 bytes: the name's width
    EXPECT_NE(wide.find("\nラボ      1"), std::string::npos) << wide;
}

TEST(SubnetTable, StandaloneHintsAndWarnings) {
    // An empty table is replaced by the standalone note, and the hints follow after a blank line.
    // The same call with rows would print the table instead.
    EXPECT_EQ(subnet_table_text({}, false, true),
              "No subnets registered — this node is standalone.\n"
              "The daemon is NOT running — nothing is served until something starts it (any vyn command auto-starts "
              "it, or `vyn node run`).\n"
              "\n"
              "hint: `vyn subnet create <name>` mints a new subnet on this machine\n"
              "hint: `vyn subnet join <name>` pairs this machine into one (elevated)\n"
              "hint: `vyn subnet show-code [name]` shows a subnet's joining code (elevated)\n");
    // With the daemon up, the second sentence explains what a standalone node can do instead of
    // how to start the daemon.
    EXPECT_EQ(standalone_note(true),
              "No subnets registered — this node is standalone.\n"
              "Local messaging works on this node; a subnet links your machines into one fabric.\n");
    EXPECT_EQ(daemon_down_warning(true), std::nullopt);
    // After `vyn node stop` nothing starts it by itself: only `vyn node start`.
    EXPECT_EQ(standalone_note(false, true),
              "No subnets registered — this node is standalone.\n"
              "The daemon is NOT running — it was stopped by the operator (`vyn node stop`), and nothing starts it "
              "until `vyn node start` brings it back.\n");
    EXPECT_EQ(daemon_down_warning(false, true),
              "warning: the vyn-core daemon is NOT running on this node — it was stopped by the operator (`vyn node "
              "stop`); these rows are last-known gossip, not live reachability; `vyn node start` brings it back.\n");
    // The operator's stop matters just while the daemon is down; once it runs, the flag changes
    // nothing in the note.
    EXPECT_EQ(standalone_note(true, true), standalone_note(true));
    const std::uint64_t now = 1'000'000;
    // The limit scales with the 30 000 ms passed in. An age of exactly 90 000 ms, three times
    // that, is still accepted, while 91 999 ms warns and prints as 91s because the seconds are cut
    // and not rounded.
    EXPECT_EQ(pump_stall_warning(now - 90'000, now, 30'000), std::nullopt);
    EXPECT_EQ(pump_stall_warning(now - 91'999, now, 30'000),
              "warning: peer pump STALLED (91s since last tick) — subnet advertising/connecting is not running; "
              "restart the daemon\n");
    // No recorded tick gives no age to judge, so there is no warning rather than a stall of
    // unknown length.
    EXPECT_EQ(pump_stall_warning(std::nullopt, now, 30'000), std::nullopt);

    // No captured mode is set, so the enforced fallback line says none even though the subnet
    // declares open. The pending change is listed last as news that has no effect yet.
    SubnetModeChain chain;
    chain.pending = PendingMode{store::AccessMode::Open, 42};
    chain.declared = store::AccessMode::Open;
    EXPECT_EQ(subnet_mode_chain_lines(chain),
              (std::vector<std::string>{
                  "  mode declared by subnet: open",
                  "  mode captured here (enforced fallback): (none — chain bottoms out open)",
                  "  declared change PENDING: open (seen at unix-ms 42; this node's posture is unchanged until the "
                  "engine room adopts it via access-refresh)"}));
}

// Covers how registry instances, known members and last-heard times are merged into one row per
// node, each node taking its label from whichever source has one.
TEST(SubnetNodeRows, LivenessLabelsAndCounts) {
    // The five keys differ in one repeated letter, so the expected rows stand in key order and can
    // be checked by index.
    const std::string own(64, 'a'), peer(64, 'b'), gone(64, 'c'), quiet(64, 'd'), heard(64, 'e');
    net::registry::SubnetRegistry registry;
    // peer has one active and one dormant endpoint, which gives 1 of 2. The offline instance on
    // gone is left out of both counts, so that node shows 0 of 0.
    registry.by_id["e1"] = {Instance{.node = peer, .status = Status::Active, .node_label = std::string("box")},
                            Instance{.node = gone, .status = Status::Offline}};
    registry.by_id["e2"] = {Instance{.node = peer, .status = Status::Dormant}};
    registry.node_labels[gone] = {"dead", 1};
    // A label by itself does not make a node: this key has no instance and is not a known member,
    // so the result has five rows and not six.
    registry.node_labels["f-only-label"] = {"ghost", 1};
    const std::vector<std::pair<std::string, std::optional<std::string>>> known{
        {own, std::string("me")}, {quiet, std::nullopt}, {heard, std::string("ear")}};
    const std::uint64_t now = 1'000'000;
    // The window of 90 000 ms includes its end. heard, at exactly 90 000, is live; quiet, one
    // millisecond older, is unconfirmed. The own node is live without any last-heard entry.
    const auto rows = aggregate_node_rows(registry, known, own, {{heard, now - 90'000}, {quiet, now - 90'001}}, now,
                                          90'000);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (SubnetNodeRow{own, std::string("me"), 0, 0, node_live}));
    // Active endpoints in the registry are gossip, so they do not make peer live: nobody has heard
    // from the node itself, and it stays unconfirmed.
    EXPECT_EQ(rows[1], (SubnetNodeRow{peer, std::string("box"), 1, 2, node_unconfirmed}));
    EXPECT_EQ(rows[2], (SubnetNodeRow{gone, std::string("dead"), 0, 0, node_offline}));
    EXPECT_EQ(rows[3], (SubnetNodeRow{quiet, std::nullopt, 0, 0, node_unconfirmed}));
    EXPECT_EQ(rows[4], (SubnetNodeRow{heard, std::string("ear"), 0, 0, node_live}));
}

TEST(SubnetNodeRows, TableShowsSharedLabelsWithTheirKeys) {
    EXPECT_EQ(render_subnet_nodes("lab", {}, {}),
              "SUBNET lab\n  (no gossip yet — pair another machine, or wait one pump cadence)\n");
    // Two nodes share the label pc, so each gets the first eight characters of its key in
    // brackets. solo is unique and stands alone, and the node without a label shows its shortened
    // key in place of one.
    const std::vector<SubnetNodeRow> rows{{"0123456789", std::string("pc"), 1, 2, 0},
                                          {"abcdefabcd", std::string("pc"), 0, 0, 2},
                                          {"99999999zz", std::string("solo"), 0, 1, 1},
                                          {"7777777777", std::nullopt, 0, 0, 2}};
    // The flags match the rows by index and decide the status shown. The second and fourth rows
    // both carry 2 as their last field, yet one reads offline and the other online.
    EXPECT_EQ(render_subnet_nodes("lab", rows, {true, false, false, true}),
              "SUBNET lab\n"
              "  NODE            STATUS   ENDPOINTS\n"
              "  pc (01234567…)  online   [1/2]\n"
              "  pc (abcdefab…)  offline  [0/0]\n"
              "  solo            offline  [0/1]\n"
              "  77777777…       online   [0/0]\n");
    // The columns do not shrink below their usual size: the status column keeps room for offline
    // though the single row is online.
    EXPECT_EQ(render_subnet_nodes("x", {{"k", std::string("ab"), 0, 0, 0}}, {true}),
              "SUBNET x\n  NODE  STATUS   ENDPOINTS\n  ab    online   [0/0]\n");

    // With connections held, a PATH column names each one's path; a path of a
    // node that has no row here (another subnet's) adds no column.
    EXPECT_EQ(render_subnet_nodes("lab", rows, {true, false, false, true},
                                  {{"0123456789", "relayed"}, {"7777777777", "direct"}}),
              "SUBNET lab\n"
              "  NODE            STATUS   ENDPOINTS  PATH\n"
              "  pc (01234567…)  online   [1/2]      relayed\n"
              "  pc (abcdefab…)  offline  [0/0]      -\n"
              "  solo            offline  [0/1]      -\n"
              "  77777777…       online   [0/0]      direct\n");
    // Large counts widen the ENDPOINTS column: the cell takes 18 characters, so the 9 of the
    // heading are followed by 9 blanks and the gap of two before PATH.
    EXPECT_EQ(render_subnet_nodes("x", {{"k", std::string("ab"), 1234567, 12345678, 0}}, {true}, {{"k", "direct"}}),
              "SUBNET x\n  NODE  STATUS   ENDPOINTS           PATH\n  ab    online   [1234567/12345678]  direct\n");
    EXPECT_EQ(render_subnet_nodes("x", {{"k", std::string("ab"), 0, 0, 0}}, {true}, {{"elsewhere", "direct"}}),
              "SUBNET x\n  NODE  STATUS   ENDPOINTS\n  ab    online   [0/0]\n");

    // A node being dialled shows so, the column widened to the word; one
    // online or refused meanwhile shows that instead.
    EXPECT_EQ(render_subnet_nodes("lab", rows, {true, false, false, true}, {}, {{"99999999zz", 1}},
                                  {"abcdefabcd", "99999999zz", "7777777777"}),
              "SUBNET lab\n"
              "  NODE            STATUS    ENDPOINTS\n"
              "  pc (01234567…)  online    [1/2]\n"
              "  pc (abcdefab…)  dialling  [0/0]\n"
              "  solo            refused   [0/1]\n"
              "  77777777…       online    [0/0]\n");
}

// Seventeen items against a cap of sixteen make one full batch and a second with a single item,
// the smallest input that needs more than one batch.
TEST(ProbeBarrier, AnswersInItemOrderAndBatchesPastTheCap) {
    std::vector<ProbeItem> items;
    for (int i = 0; i < 17; ++i) items.push_back({std::to_string(i), "lab"});
    ::testing::internal::CaptureStderr();
    // The default of -1 cannot be mistaken for an answer, since each probe returns its own index
    // plus the base of 100. A slot left unfilled or filled by the wrong probe shows in the loop
    // below.
    const auto answers = run_probe_barrier<int, int>(
        items, std::chrono::milliseconds(2500), 16, -1, 100,
        [](const int& base, const std::string& endpoint, const std::string&) {
            const int i = std::stoi(endpoint);
            // The first item is the slowest: answers are placed by index, not arrival.
            std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 200 : 0));
            return base + i;
        });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Probing 17 nodes in batches of 16 — wait may be a small multiple of the probe ceiling.\n");
    ASSERT_EQ(answers.size(), 17u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(answers[i], 100 + i);

    ::testing::internal::CaptureStderr();
    // Sixteen items fill the cap exactly and still fit in one batch, so the notice about waiting
    // must not appear.
    EXPECT_EQ((run_probe_barrier<int, int>(std::vector<ProbeItem>(16), std::chrono::milliseconds(100), 16, 0, 0,
                                           [](const int&, const std::string&, const std::string&) { return 1; })),
              std::vector<int>(16, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // With nothing to probe the result is empty even for a cap of 0, so the batching must not
    // depend on a usable cap in this case.
    EXPECT_TRUE((run_probe_barrier<int, int>({}, std::chrono::milliseconds(100), 0, 0, 0,
                                             [](const int&, const std::string&, const std::string&) { return 1; }))
                    .empty());
}

TEST(ProbeBarrier, ASlowProbeGetsTheDefaultAtTheCeilingAndAThrowingOneAtOnce) {
    // Held by a shared pointer that the probe copies, because the slow producer goes on running
    // after the barrier has returned and must not read a flag that belongs to a finished scope.
    auto release = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    const auto answers = run_probe_barrier<char, int>(
        {{"slow", "lab"}, {"throws", "lab"}, {"fast", "lab"}}, probe_budget, probe_window_cap, 0, 0,
        [release](const int&, const std::string& node, const std::string&) -> char {
            if (node == "throws") throw std::runtime_error("probe failed");
            // Left alone this loop lasts about 3 seconds, longer than the upper bound checked
            // below. A barrier that waited for the slow probe would therefore fail the test, while
            // the loop still ends by itself if the flag is never set.
            if (node == "slow")
                for (int i = 0; i < 300 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return 1;
        });
    const auto waited = std::chrono::steady_clock::now() - start;
    // The default is 0 for the late probe and for the one that threw, and the fast one after them
    // keeps its own answer: one bad probe does not cost the others theirs.
    EXPECT_EQ(answers, (std::vector<char>{0, 0, 1}));
    // The lower bound shows that the slow probe was given its full time and that the exception did
    // not end the wait early. The upper bound leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(2400));
    EXPECT_LT(waited, std::chrono::milliseconds(2900));
    // The slow producer still runs; let it finish so the test leaves no thread behind.
    EXPECT_GE(probes_running(), 1u);
    *release = true;
    // Waits up to 5 seconds, more than the slow probe can last, so the count below reaches 0 even
    // if the release comes late.
    for (int i = 0; i < 500 && probes_running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(probes_running(), 0u);
}

TEST(SubnetStatusCommand, BareSubnetWithoutADaemonAndAnUnknownName) {
    // Declared before the first run and kept to the end of the test, since the last checks look
    // for files under this home.
    test::BinaryHome home;
    // The bare word subnet behaves as its status command. The warning about the daemon belongs to
    // the report, so it goes to standard output and the error stream stays empty.
    const auto bare = test::run_vyn({"subnet"});
    EXPECT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_EQ(bare.err, "");
    // Without colour the guidance styling drops the backticks.
    EXPECT_EQ(bare.out,
              "No subnets registered — this node is standalone.\n"
              "The daemon is NOT running — nothing is served until something starts it (any vyn command auto-starts "
              "it, or vyn node run).\n"
              "\n"
              "hint: vyn subnet create <name> mints a new subnet on this machine\n"
              "hint: vyn subnet join <name> pairs this machine into one (elevated)\n"
              "hint: vyn subnet show-code [name] shows a subnet's joining code (elevated)\n"
              "warning: the vyn-core daemon is NOT running on this node — these rows are last-known gossip, not live "
              "reachability; start it with any vyn command (or vyn node run).\n");

    // An unknown name is refused with exit code 2 and nothing on standard output, even though no
    // daemon is there to ask.
    const auto unknown = test::run_vyn({"subnet", "status", "nope", "--nodes"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "NO_SUCH_SUBNET:nope\n");

    const auto json = test::run_vyn({"--json", "subnet", "status"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // The parser throws on any text around the document, so this also shows that the hints and
    // warnings are kept out of the JSON output.
    const auto doc = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(doc["daemon_running"], false);
    EXPECT_TRUE(doc["subnets"].empty());
    EXPECT_TRUE(doc.contains("inbound"));

    // Read only: no daemon was started, no key or policy minted.
    EXPECT_FALSE(std::filesystem::exists(store::node_key_path_in(home.home())));
    EXPECT_FALSE(std::filesystem::exists(store::access_path_in(home.home())));
    // The stop command finds nothing to stop, which shows that none of the runs above started a
    // daemon in the background. Finding the word at position 0 means the message begins with it.
    EXPECT_EQ(test::run_vyn({"node", "stop"}).err.find("DAEMON_NOT_RUNNING"), 0u);
}

}  // namespace
}  // namespace vyn::cli::subnet_status_test
