/*
 * Checks how an access store, a subnet store and an engine room record become a briefing, and how
 * that briefing becomes text, table rows, JSON and a delivered message. The tests that build their
 * stores in memory pass them straight to briefing_from or ruleset_rows; those on the BriefingHome
 * fixture run with VYN_HOME set to a temporary folder. golden_briefing is a shared sample: one
 * test compares its rendering with a checked-in text, another delivers it. lines_of and char_count
 * cut rendered text into lines and measure them, which is how the shape of the table is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/access_test_support.hpp"
#include "vyn/policy/briefing/briefing.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::briefing {
namespace {

using access::AccessMode;
using access::AccessRule;
using access::OriginQualifier;
using access::Provenance;
using access::Subject;
using access::testing::allow;
using access::testing::deny;

// Node ids are 64 hex characters, so a run of one hex digit has the right form and is easy to tell
// apart in a failure message.
const std::string node_a(64, 'a');
const std::string node_b(64, 'b');

std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(VYN_POLICY_TEST_FIXTURES) / name;
}

store::RosterEntry member(const std::string& key, const std::string& subnet, const std::string& label) {
    store::RosterEntry entry;
    entry.pubkey_hex = key;
    entry.subnet = subnet;
    entry.label = label;
    return entry;
}

// Leaving `seen` out gives a subnet with no pending declaration.
store::SubnetRecord subnet_record(const std::string& name, std::optional<store::DeclaredSeen> seen = {}) {
    store::SubnetRecord record;
    record.name = name;
    record.declared_seen = seen;
    return record;
}

// Takes the rule by value and returns it, so a rule made by allow() can be wrapped in place inside
// an initializer list. A rule that does not pass through here prints its provenance as "manual",
// as the JSON row below shows.
AccessRule with_provenance(AccessRule rule, Provenance provenance) {
    rule.provenance = provenance;
    return rule;
}

// Counts decoded characters, not bytes and not display columns: "é" is two bytes and counts 1, "漢"
// is three bytes and also counts 1.
std::size_t char_count(std::string_view line) {
    std::size_t n = 0;
    // The position moves by the decoded length, so the loop ends only because each decode reports
    // at least one byte, also for malformed input.
    for (std::size_t pos = 0; pos < line.size(); ++n)
        pos += proto::utf8_decode_at(line, pos).len;
    return n;
}

// Returns the lines that end in a newline, without it. A last piece with no newline is dropped:
// "a\nb" gives just "a". Tests that count lines therefore also need the table to end in a newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// Two node rules, one endpoint rule, a captured subnet, a pending declaration,
// an empowered subnet and a roster label in non-ASCII letters.
EngineRoomBriefing golden_briefing() {
    access::AccessStore store = access::access_store_default();
    store.load_state = access::AccessLoadState::Loaded;
    store.node.rules = {
        deny(Subject::node(node_a), {"MSG", "WEB"}),
        with_provenance(allow(Subject::subnet_wildcard("lab"), {}, OriginQualifier::User),
                        Provenance::KnockApprove),
    };
    store.node.modes.all = AccessMode::Closed;
    store.endpoints = {access::testing::endpoint_acl(
        "scribe",
        {with_provenance(allow(Subject::sender_endpoint("helper"), {"MSG"}), Provenance::CodeRedeem)})};
    store.captured_subnets = {access::testing::captured("lab", AccessMode::Open)};

    store::SubnetStore subnets;
    // ops carries a declaration and lab does not, so the sample has a subnet with something
    // pending beside one with nothing to adopt.
    subnets.subnets.push_back(subnet_record("ops", store::DeclaredSeen{AccessMode::Closed, 5}));
    subnets.subnets.push_back(subnet_record("lab"));

    engineroom::EngineRoom room{"lab", "claude", {}, 1};
    store::RosterStore roster;
    // The label is 9 characters but 12 bytes, since three of its letters take two bytes each. A
    // column padded by bytes would come out three characters off in this row.
    roster.members.push_back(member(node_a, "lab", "Ünïcø-box"));
    return briefing_from(store, subnets, room, node_label_map_from(roster, std::nullopt, std::nullopt), false,
                         "ops");
}

TEST(Briefing, MatchesTheCheckedInText) {
    const std::string text = briefing_render(golden_briefing());
    const std::string golden = test_support::read_file(fixture("engine_room_briefing.txt"));
    // An empty golden text stops the test here with the fixture's path, before the comparison of
    // the whole text.
    ASSERT_FALSE(golden.empty()) << "missing fixture " << fixture("engine_room_briefing.txt");
    EXPECT_EQ(text, golden);

    // Widths count characters: every table line is as long as the header line.
    auto lines = lines_of(text);
    // The briefing has prose before the table, so the measuring starts at the first line that
    // opens with the SCOPE column.
    auto header = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("| SCOPE"); });
    ASSERT_NE(header, lines.end());
    // Runs to the end of the text, so the table must also be the last thing in the briefing: a
    // sentence after it would fail the width check.
    for (auto it = header; it != lines.end(); ++it)
        EXPECT_EQ(char_count(*it), char_count(*header)) << *it;
}

TEST(Briefing, WithoutEmpowermentOrDeclarationsAndWithAnUnknownState) {
    access::AccessStore store = access::access_store_default();
    // No engine room, no subnets, no labels and neither optional: each section has to fall back to
    // its wording for nothing known.
    auto briefing = briefing_from(store, {}, std::nullopt, {}, std::nullopt, std::nullopt);
    const std::string text = briefing_render(briefing);
    EXPECT_TRUE(text.starts_with("ENGINE ROOM — session briefing\n\nWhat you are answerable for:\n")) << text;
    // Searched for as one block, so the order of the sections and the blank lines between them are
    // fixed too, not just the wording. With no subnets held, the pending section still prints its
    // "none" sentence and the refresh hint.
    EXPECT_NE(
        text.find(
            "  engine room        unknown\n  this node          not set (the chain bottoms out open)\n\n"
            "Pending declarations: none — every subnet you hold is enforcing what it declares.\n"
            "  vyn api access-refresh <subnet> <id>          adopt a posture that subnet declares\n\n"
            "Ruleset:\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("anchor subnet"), std::string::npos);
    // With no rules a sentence takes the place of the table, so no bare heading is left at the
    // end.
    EXPECT_TRUE(text.ends_with("(no rules — every decision comes from the posture tiers above)\n"));
}

TEST(RulesetRows, RowsCarryTheRuleInPrintableFormAndSortOriginlessFirst) {
    access::AccessStore store = access::access_store_default();
    // The agent-qualified rule goes in first. Finding it last in the result shows that the rows
    // are sorted and not left in insertion order.
    store.node.rules = {
        allow(Subject::node(node_b), {"MSG"}, OriginQualifier::Agent),
        allow(Subject::node(node_b), {"MSG"}),
    };
    // deny() gets no surface list here, which means every surface: the row prints "every", while
    // the remove command has to spell it as ALL.
    store.endpoints = {access::testing::endpoint_acl("e1", {deny(Subject::subnet_wildcard("lab"))})};
    NodeLabelMap labels{{node_b, "bee"}};

    auto rows = ruleset_rows(store, labels);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].scope, "e1");  // "e1" sorts before "node"
    EXPECT_EQ(rows[0].surface, "every");
    EXPECT_EQ(rows[0].subject, "subnet:lab");
    EXPECT_EQ(rows[0].remove, "vyn endpoint access remove e1 --surfaces ALL --any-of lab");
    EXPECT_EQ(rows[1].origin, std::nullopt);
    EXPECT_EQ(rows[2].origin, "agent");
    // The two node rules differ only in origin, so the command must name the origin to point at
    // this one. The command for rows[1], checked in the JSON below, has no --origin part.
    EXPECT_EQ(rows[2].remove, "vyn node access remove --surfaces MSG --node " + node_b + " --origin agent");

    // The JSON row keeps the id in `subject` and the label beside it.
    EXPECT_EQ(
        ruleset_row_json(rows[1]).dump(),
        R"({"scope":"node","tier":"node-rule","subject":"node:)" + node_b +
            R"(","subject_label":"bee","surface":"MSG","decision":"allow","provenance":"manual","remove":"vyn node access remove --surfaces MSG --node )" +
            node_b + R"("})");
    // A subject without a label leaves the key out altogether; it is not written as null or as an
    // empty text.
    EXPECT_EQ(ruleset_row_json(rows[0]).dump().find("subject_label"), std::string::npos);

    // The filter sees each rule with its scope.
    auto only_node = ruleset_rows(store, labels,
                                  [](std::string_view scope, const AccessRule&) { return scope == "node"; });
    EXPECT_EQ(only_node.size(), 2u);
}

// An alphabetical order that treats é like e would put "émile" first, and so would comparing bytes
// as signed chars, where 0xc3 is negative. The sort has to compare unsigned bytes.
TEST(RulesetRows, TextsSortByTheirBytes) {
    access::AccessStore store = access::access_store_default();
    store.endpoints = {access::testing::endpoint_acl("émile", {allow(Subject::subnet_wildcard("lab"))}),
                       access::testing::endpoint_acl("zeta", {allow(Subject::subnet_wildcard("lab"))})};
    auto rows = ruleset_rows(store, {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].scope, "zeta");  // 'z' is 0x7a, 'é' starts with 0xc3
    EXPECT_EQ(rows[1].scope, "émile");
}

TEST(RulesetRows, ALabelCannotForgeARowOrAColumn) {
    access::AccessStore store = access::access_store_default();
    store.node.rules = {allow(Subject::node(node_a))};
    // Printed raw, the newline in this label would end the real row and start a second one that
    // looks like a genuine manual rule, and the escape sequence after it would reach the terminal.
    NodeLabelMap labels{
        {node_a, "x |\n| node | node-rule | node:fake | every | - | allow | manual |\x1b[2J"}};
    auto rows = ruleset_rows(store, labels);
    EXPECT_EQ(rows[0].subject_label, labels[node_a]);  // the record keeps the label as it is
    const std::string table = ruleset_table(rows);
    auto lines = lines_of(table);
    // Two heading lines and one rule make three. The label holds one newline, so an unescaped one
    // would make four.
    ASSERT_EQ(lines.size(), 3u) << table;
    // The pipe becomes a backslash and a pipe, and the newline a backslash and the letter n, so
    // the forged row stays inside its own cell as readable text.
    EXPECT_NE(lines[2].find("node:x \\|\\n\\| node \\| node-rule"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\\u{1b}[2J"), std::string::npos) << lines[2];
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    // The width must be taken from the escaped text, which is longer than the label: padding
    // worked out from the raw label would break the alignment.
    EXPECT_EQ(char_count(lines[2]), char_count(lines[0]));
}

// Labels are peer data: whatever characters one holds, each rule stays one
// line of the table and every line keeps the header's width.
TEST(RulesetRows, AnyLabelKeepsTheTableShape) {
    // The pieces mix column and line breakers, control characters, the Unicode line breaks U+0085
    // and U+2028, multi-byte letters, and the backslash, which the escaping itself writes.
    const std::vector<std::string> pieces{"a",      "|", "\n", "\r", "\t", "\x1b", "\x7f", "\u0085",
                                          "\u2028", "é", "漢", "\\", " ",  "-",    "\x01"};
    // A fixed seed gives the same labels on each run, so a failing table can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        access::AccessStore store = access::access_store_default();
        NodeLabelMap labels;
        for (int r = 0; r < 3; ++r) {
            std::string id(64, static_cast<char>('a' + r));
            std::string label;
            // Draws 0 to 11 pieces, so an empty label can come up as well.
            for (std::size_t n = rng() % 12; n > 0; --n)
                label += pieces[rng() % pieces.size()];
            store.node.rules.push_back(allow(Subject::node(id)));
            labels[id] = label;
        }
        const std::string table = ruleset_table(ruleset_rows(store, labels));
        const auto lines = lines_of(table);
        // Two heading lines plus one line for each of the three rules. A newline that got through
        // from a label would raise the count.
        ASSERT_EQ(lines.size(), 5u) << table;
        for (const auto& line : lines) {
            EXPECT_EQ(char_count(line), char_count(lines[0])) << table;
            EXPECT_TRUE(line.starts_with("| ") && line.ends_with(" |")) << table;
        }
        // The newline is missing from this set because it rightly ends each line; the line count
        // above covers it.
        EXPECT_EQ(table.find_first_of("\r\t\x1b\x7f\x01"), std::string::npos) << table;
        EXPECT_EQ(table.find("\u2028"), std::string::npos);
        EXPECT_EQ(table.find("\u0085"), std::string::npos);
    }
}

// node_a is listed under two subnets and the later entry gives its label. node_b is passed as this
// node's own id, so the host name replaces its roster label; without a host name the roster label
// stands.
TEST(NodeLabelMap, LaterRosterMembersWinAndThisNodeIsTheComputerName) {
    store::RosterStore roster;
    roster.members.push_back(member(node_a, "lab", "first"));
    roster.members.push_back(member(node_b, "lab", "mine-in-roster"));
    roster.members.push_back(member(node_a, "ops", "second"));
    auto labels = node_label_map_from(roster, node_b, "host-1");
    EXPECT_EQ(labels.at(node_a), "second");
    EXPECT_EQ(labels.at(node_b), "host-1");
    EXPECT_EQ(node_label_map_from(roster, node_b, std::nullopt).at(node_b), "mine-in-roster");
}

class BriefingHome : public ::testing::Test {
  protected:
    // `home` must be declared before `env`, whose initializer reads home.path. Members are
    // destroyed in reverse order, so `env` goes first and the folder after it.
    test_support::TempDir home;
    test_support::ScopedEnv env{"VYN_HOME", home.path.c_str()};
};

TEST_F(BriefingHome, AnUnreadableStoreGivesNoRulesAndNoPosture) {
    // An ofstream does not create folders, so without this line the damaged file would not exist
    // and the test would look at a missing store instead.
    std::filesystem::create_directories(store::trust_dir_in(home.path));
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before briefing_build reads it.
    std::ofstream(store::access_path_in(home.path)) << "{ not json";
    auto briefing = briefing_build(true, std::nullopt);
    EXPECT_TRUE(briefing.ruleset_rows.empty());
    EXPECT_EQ(briefing.node_posture, std::nullopt);
    EXPECT_TRUE(briefing.anchor_subnet.empty());
    const std::string text = briefing_render(briefing);
    EXPECT_NE(text.find("  engine room        offline (no controller)\n"), std::string::npos);
    EXPECT_NE(text.find("  this node          not set (the chain bottoms out open)\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("(no rules — every decision comes from the posture tiers above)\n"));
    // The unreadable file is left as it was.
    EXPECT_EQ(test_support::read_file(store::access_path_in(home.path)), "{ not json");
}

TEST_F(BriefingHome, TheHomeLabelMapNamesThisNodeAfterTheHost) {
    // Creates the key in the temporary home. node_label_map() below takes no arguments, so it has
    // to find this key and the saved roster through VYN_HOME.
    auto key = store::node_key_load_or_create();
    ASSERT_TRUE(key);
    const std::string own = proto::public_key_hex(key->public_key());
    store::RosterStore roster;
    roster.members.push_back(member(own, "lab", "roster-name"));
    ASSERT_TRUE(store::roster_store_save(roster));
    auto labels = node_label_map();
    // A machine may report no computer name, so the expectation follows what the host gives: its
    // name if there is one, otherwise the roster label.
    if (auto host = sys::computer_name())
        EXPECT_EQ(labels.at(own), *host);
    else
        EXPECT_EQ(labels.at(own), "roster-name");
}

TEST_F(BriefingHome, DeliveryGoesFromTheEngineRoomSenderThroughTheHook) {
    const auto dir = home.path / "qavery" / "engine-room";
    const auto briefing = golden_briefing();
    // Keeps its own strings, because the hook receives views that need not outlive the call.
    struct Sent {
        std::filesystem::path dir;
        std::string from, body;
    };
    std::vector<Sent> sent;
    auto ok = briefing_deliver(dir, briefing,
                               [&](const store::Path& d, std::string_view from, std::string_view body) {
                                   sent.push_back({d, std::string(from), std::string(body)});
                                   return std::expected<void, std::string>{};
                               });
    ASSERT_TRUE(ok);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dir, dir);
    EXPECT_EQ(sent[0].from, "vyn-engine-room");
    EXPECT_EQ(sent[0].body, briefing_render(briefing));

    // The hook's error must come back to the caller unchanged, not be swallowed or reworded.
    auto failed = briefing_deliver(dir, briefing, [](const store::Path&, std::string_view, std::string_view) {
        return std::expected<void, std::string>(std::unexpect, "spool is full");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "spool is full");

    // The default sender is the endpoint's own spool.
    ASSERT_TRUE(briefing_deliver(dir, briefing));
    auto next = store::spool_claim_next(dir);
    // Two checks: the first that claiming worked, the second that it found a message, as an empty
    // spool is a result and not an error.
    ASSERT_TRUE(next);
    ASSERT_TRUE(*next);
    EXPECT_EQ((*next)->first, "vyn-engine-room");
    EXPECT_EQ((*next)->second, briefing_render(briefing));
}

}  // namespace
}  // namespace vyn::policy::briefing
