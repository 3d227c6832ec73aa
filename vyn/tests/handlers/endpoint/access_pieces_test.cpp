// The access verbs' pure pieces: node subjects, the rule builder's checks and
// words, the retired view words, the roster index over a home's perches and
// registry files, and the engine-room and FORK notes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyn/cli/handlers/endpoint/access_pieces.hpp"
#include "vyn/cli/handlers/endpoint/access_rule.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::access_pieces_test {
namespace {

namespace fs = std::filesystem;
namespace access = policy::access;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the rule-making side of the access verbs, from the words a user types to the rule, its
// description and its undo command, and then the notes printed around it. The first tests use
// plain values and compare whole messages, because the refusals tell the user what to type next.
// The roster and target tests work on a temporary home, where the helpers perch and registry_file
// write the same kinds of files that the code under test reads back. These three keys are 64 hex
// digits each and differ in their first character, so the shortened labels such as "bbbbbbbb…"
// stay distinct.
const std::string node_a = std::string(64, 'a');
const std::string node_b = std::string(64, 'b');
const std::string node_c = std::string(64, 'c');

TEST(ResolveNodeSubject, KeysSelfAndNames) {
    // Two nodes share the name "twin", which sets up the ambiguous case at the end of the test.
    const KnownNodes known{{node_a, "lab-pc"}, {node_b, "twin"}, {node_c, "twin"}};
    // 63 capitals and a small f make 64 hex digits that match no known node, so the result can
    // only be the typed text itself.
    const std::string upper = std::string(63, 'A') + "f";
    // A 64-hex text is taken as typed, known or not, its case kept.
    EXPECT_EQ(resolve_node_subject(upper, std::nullopt, known), upper);
    EXPECT_EQ(resolve_node_subject("self", node_c, known), node_c);
    EXPECT_EQ(resolve_node_subject("lab-pc", std::nullopt, known), node_a);

    struct Refusal {
        std::string text;
        std::optional<std::string> own;
        std::string starts;
    };
    // Texts of 63 and 65 digits miss the key length by one and are looked up as names instead.
    // "Lab-PC" fails because names are matched with their case, while "self" fails only when the
    // node has no key of its own.
    for (const auto& r : {
             Refusal{"self", std::nullopt, "ACCESS_NO_NODE_IDENTITY: this node has no identity yet"},
             Refusal{std::string(63, 'a'), node_a, "ACCESS_UNKNOWN_NODE: " + std::string(63, 'a') + " is not"},
             Refusal{std::string(65, 'a'), node_a, "ACCESS_UNKNOWN_NODE: "},
             Refusal{"Lab-PC", node_a, "ACCESS_UNKNOWN_NODE: Lab-PC is not a node this machine knows."},
         }) {
        auto got = resolve_node_subject(r.text, r.own, known);
        ASSERT_FALSE(got.has_value()) << r.text;
        EXPECT_THAT(got.error(), StartsWith(r.starts)) << r.text;
    }
    auto twin = resolve_node_subject("twin", node_a, known);
    ASSERT_FALSE(twin.has_value());
    // The refusal lists the full keys of both matches in their known order, so that the user can
    // copy the right one.
    EXPECT_EQ(twin.error(),
              "ACCESS_AMBIGUOUS_NODE: twin names 2 nodes on this machine, so it cannot say which one the rule is "
              "about. Name the subject by its 64-hex pubkey instead: " +
                  node_b + ", " + node_c);
}

TEST(BuildAccessRule, SubjectsSurfacesAndOrigins) {
    using O = std::optional<std::string>;
    // Endpoint beats node beats subnet; the node is stored in lower case.
    auto by_endpoint = build_access_rule(false, O("MSG"), O("peer"), O(node_a), O("lab"), std::nullopt);
    ASSERT_TRUE(by_endpoint);
    EXPECT_EQ(by_endpoint->subject, access::Subject::sender_endpoint("peer"));
    // The surface list is split at commas, each piece is trimmed and blank pieces are dropped: "
    // MSG , ,WEB " becomes MSG and WEB. The leading true makes it a deny rule.
    auto by_node = build_access_rule(true, O(" MSG , ,WEB "), std::nullopt, O(std::string(64, 'A')), O("lab"),
                                     O("agent"));
    ASSERT_TRUE(by_node);
    EXPECT_EQ(by_node->subject, access::Subject::node(node_a));
    EXPECT_THAT(by_node->surfaces, ElementsAre("MSG", "WEB"));
    EXPECT_EQ(by_node->decision, access::RuleDecision::Deny);
    EXPECT_EQ(by_node->origin, access::OriginQualifier::Agent);
    // No surfaces and exactly ALL are the same rule.
    auto absent = build_access_rule(false, std::nullopt, std::nullopt, std::nullopt, O("lab"), std::nullopt);
    auto all = build_access_rule(false, O("ALL"), std::nullopt, std::nullopt, O("lab"), std::nullopt);
    ASSERT_TRUE(absent && all);
    EXPECT_EQ(*absent, *all);
    // The stored form of "every surface" is an empty list, so the word ALL never ends up in a
    // rule.
    EXPECT_TRUE(absent->surfaces.empty());

    struct Refusal {
        O surfaces, endpoint, node, origin;
        std::string text;
    };
    // Each row breaks one check. In the third, MSG alone would be fine with an endpoint subject,
    // but WEB in the same list is enough to refuse the whole rule.
    for (const auto& r : {
             Refusal{O("MSG"), {}, {}, {},
                     "ACCESS_NO_SUBJECT: name who the rule is about — --endpoint <id>, --node <hex>, or --any-of "
                     "<subnet>"},
             Refusal{{}, {}, O("zz"), {},
                     "ACCESS_BAD_NODE: zz does not name a node. Use its 64-hex pubkey, `self` for this node, or a "
                     "node name from `vyn subnet status --nodes`."},
             Refusal{O("MSG,WEB"), O("peer"), {}, {},
                     "ACCESS_DEAD_SUBJECT: WEB carries no proven sender, so a rule about endpoint peer could never "
                     "match on it. Rule about that machine instead (--node <hex>), or drop WEB from --surfaces"},
             // Lower-case all names one surface called "all", and it binds no sender.
             Refusal{O("all"), O("peer"), {}, {}, "ACCESS_DEAD_SUBJECT: all carries no proven sender"},
             Refusal{O("MSG"), O("peer@far"), {}, {},
                     "ACCESS_COMPOSITE_SUBJECT: peer@far names an endpoint AND a node, so it could never match a "
                     "proven sender id. Rule about the endpoint (--endpoint peer) or about that machine (--node "
                     "far) — the `<id>@<node>` form you see rendered is a display label, not a subject."},
             Refusal{O("MSG"), O("peer"), {}, O("User"), "ACCESS_BAD_ORIGIN: User — use `user` or `agent`"},
         }) {
        // No subnet is passed for any row, so the first one, with neither endpoint nor node, has
        // no subject at all.
        auto got = build_access_rule(false, r.surfaces, r.endpoint, r.node, std::nullopt, r.origin);
        ASSERT_FALSE(got.has_value()) << r.text;
        EXPECT_THAT(got.error(), StartsWith(r.text));
    }
}

TEST(BuildAccessRule, UnknownSurfacesAreNamedCaseIgnored) {
    access::AccessRule rule;
    // "msg" and "Web" are known whatever their case. "all" and "XFER" are both unknown, and the
    // first in list order is the one reported.
    rule.surfaces = {"msg", "Web", "all", "XFER"};
    EXPECT_EQ(unknown_surface(rule), "all");
    rule.surfaces = {"msg", "FORK"};
    EXPECT_EQ(unknown_surface(rule), std::nullopt);
    EXPECT_EQ(no_such_surface_text("all"),
              "ACCESS_NO_SUCH_SURFACE: all is not a control surface. Known surfaces: MSG, RC_VIEW, RC_ATTACH, "
              "DIGEST, WAKE, SUSPEND, SHELL_LINK, DISCOVER, WEB, FORK (or ALL)");
}

TEST(DescribeAccessRule, WordsAndUndoForms) {
    access::AccessRule rule;
    rule.subject = access::Subject::node(node_a);
    rule.surfaces = {"WEB", "MSG"};
    rule.origin = access::OriginQualifier::User;
    rule.decision = access::RuleDecision::Deny;
    EXPECT_EQ(describe_access_rule(rule),
              "every endpoint on machine " + node_a + " (human callers only) may NOT reach WEB, MSG");
    // Left at its defaults apart from the subject, a rule allows, covers every surface and has no
    // origin limit, so its description carries no words about callers.
    access::AccessRule open;
    open.subject = access::Subject::subnet_wildcard("lab");
    EXPECT_EQ(describe_access_rule(open), "any member of subnet lab may reach every surface");

    // The verb is told apart by the node_verb flag, not by the scope text. With the flag unset,
    // the scope "node" is printed as an endpoint's name.
    AccessRuleRequest endpoint_verb;
    endpoint_verb.scope = "node";  // an endpoint that happens to be called "node"
    // The undo command repeats the surfaces in stored order, the subject and the origin, but it
    // does not say whether the rule allowed or denied.
    EXPECT_EQ(access_undo_command(endpoint_verb, rule),
              "vyn endpoint access remove node --surfaces WEB,MSG --node " + node_a + " --origin user");
    AccessRuleRequest node_verb;
    node_verb.node_verb = true;
    // An empty surface list is spelled out as ALL in the command. As no scope is set, there is no
    // --for part; the next check adds one.
    EXPECT_EQ(access_undo_command(node_verb, open), "vyn node access remove --surfaces ALL --any-of lab");
    node_verb.scope = "ep1";
    EXPECT_EQ(access_undo_command(node_verb, open), "vyn node access remove --for ep1 --surfaces ALL --any-of lab");
}

TEST(RetiredAccessWords, ExactWordsOnly) {
    EXPECT_TRUE(retired_access_verb_hint("list"));
    EXPECT_TRUE(retired_access_verb_hint("rules"));
    // The match is case-sensitive, so "List" and "RULES" get no hint and remain usable as endpoint
    // names.
    EXPECT_FALSE(retired_access_verb_hint("List"));
    EXPECT_FALSE(retired_access_verb_hint("RULES"));
    EXPECT_EQ(access_verb_retired_line("list", *retired_access_verb_hint("list")),
              "ACCESS_VERB_RETIRED:list — `vyn endpoint access list` is a retired subcommand, and it is NOT being "
              "read as an endpoint name: the roster view replaced it — run `vyn endpoint access` (bare), or name "
              "an endpoint to scope it. (Nothing was read and nothing was written. This used to answer \"no "
              "access entities ruled for 'list'\", which is true of any name nobody has ruled and reads exactly "
              "like a real result.)");
}

// Creates a local endpoint directory with its info record under the given home. A failed ASSERT in
// here ends only this helper; the calling test carries on with the failure recorded.
void perch(const fs::path& home, const std::string& id) {
    auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(home), id);
    ASSERT_TRUE(dir.has_value());
    fs::create_directories(*dir);
    auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 4'000'000u, "s-" + id, "");
    ASSERT_TRUE(store::info_write_locked(*dir, record).has_value());
}

// Sets only the node, status and label; the other fields keep their defaults. The roster labels
// checked later are built from the node's key and this label.
net::registry::Instance instance(const std::string& node, net::registry::Status status,
                                 std::optional<std::string> label = std::nullopt) {
    net::registry::Instance i;
    i.node = node;
    i.status = status;
    i.node_label = std::move(label);
    return i;
}

// Writes one subnet's snapshot as "<subnet>.json" in the registry directory, using the registry's
// own text form so that the reader under test can parse it.
void registry_file(const fs::path& home, const std::string& subnet, const net::registry::SubnetRegistry& reg) {
    fs::create_directories(store::registry_dir_in(home));
    std::ofstream(store::registry_dir_in(home) / (subnet + ".json")) << net::registry::subnet_registry_file_text(reg);
}

TEST(AccessRosterIndex, LocalLabelWinsAndEverySubnetIsListed) {
    test_support::TempDir dir;
    const fs::path home = dir.path;
    perch(home, "ep1");
    perch(home, "idle");
    store::SubnetStore subnets;
    // All three subnets go into the store, but "unheld" gets no registry file below, so the index
    // must also cope with a subnet that has no snapshot.
    for (const char* name : {"ops", "lab", "unheld"}) {
        store::SubnetRecord record;
        record.name = name;
        record.seed_hex = std::string(64, '1');
        subnets.subnets.push_back(record);
    }
    ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home)));
    using net::registry::Status;
    net::registry::SubnetRegistry ops, lab;
    ops.by_id["ep1"] = {instance(node_b, Status::Active, "bee")};
    // The Offline row comes first on purpose. Skipping it makes node_b the first live node for
    // "far", and its label then stays even though "lab" lists node_c as Active.
    ops.by_id["far"] = {instance(node_c, Status::Offline), instance(node_b, Status::Dormant, "bee")};
    // Offline everywhere and without a local perch, so this id must not reach the index at all.
    ops.by_id["gone"] = {instance(node_c, Status::Offline)};
    lab.by_id["ep1"] = {instance(node_c, Status::Active)};
    lab.by_id["far"] = {instance(node_c, Status::Active)};
    lab.by_id["idle"] = {instance(node_c, Status::Offline)};
    registry_file(home, "ops", ops);
    registry_file(home, "lab", lab);

    // The second argument is the label for this machine. It is expected word for word on both
    // local perches, including "ep1", which other nodes publish too.
    const auto index = access_roster_index_in(home, "this-pc (aaaaaaaa…)");
    // The three are "ep1", "far" and "idle".
    ASSERT_EQ(index.size(), 3u);
    // Hosted here and published elsewhere: this node's label, every subnet listing it (store order).
    EXPECT_EQ(index.at("ep1"), (AccessRosterIndexEntry{"this-pc (aaaaaaaa…)", {"ops", "lab"}}));
    // Among remote nodes the first one seen wins; Offline rows are skipped.
    EXPECT_EQ(index.at("far"), (AccessRosterIndexEntry{"bee (bbbbbbbb…)", {"ops", "lab"}}));
    // Only Offline rows: present only as a local perch.
    EXPECT_EQ(index.at("idle"), (AccessRosterIndexEntry{"this-pc (aaaaaaaa…)", {}}));
    EXPECT_FALSE(index.contains("gone"));
}

TEST(AccessSideNotes, EngineRoomGapAndForkText) {
    access::AccessRule discover;
    discover.subject = access::Subject::node(node_a);
    discover.surfaces = {"DISCOVER"};
    access::AccessRule msg = discover;
    msg.surfaces = {"MSG"};
    // A rule that does not touch DISCOVER gives no note, even with an empty whitelist and the last
    // flag set, so the surface is checked before anything else.
    EXPECT_EQ(engine_room_discover_gap(msg, {}, true), std::nullopt);
    // Same rule, three kinds of gap: an empty whitelist, a list without the subject, and a list
    // that names the subject while the posture flag withholds. In the second the note carries the
    // subject's own key, node_a, and not the one that is listed.
    EXPECT_EQ(engine_room_discover_gap(discover, {}, false), EngineRoomGap{EngineRoomNobodyListed{}});
    EXPECT_EQ(engine_room_discover_gap(discover, {node_b}, false), EngineRoomGap{EngineRoomNotListed{node_a}});
    EXPECT_EQ(engine_room_discover_gap(discover, {node_a}, true), EngineRoomGap{EngineRoomPostureWithholds{}});
    // Online and whitelisted: the rule is in force and there is nothing to note.
    EXPECT_EQ(engine_room_discover_gap(discover, {node_a}, false), std::nullopt);
    // The rendered note must contain the whole 64-digit key, not the shortened form used in roster
    // labels.
    EXPECT_THAT(render_engine_room_conjunction(EngineRoomNotListed{node_a}, false),
                HasSubstr("that whitelist does not name " + node_a));

    EXPECT_EQ(fork_without_discover_text(std::monostate{}, "ep1"), std::nullopt);
    // Two blind members out of three visible ones give "2 of the 3" in the text, with each blind
    // key cut to its first eight digits.
    EXPECT_EQ(fork_without_discover_text(BlindSubnetMembers{"lab", {node_b, node_c}, 3}, "ep1"),
              "FORK_WITHOUT_DISCOVER: the rule is written and stands — but forking takes TWO surfaces, and 2 of "
              "the 3 lab member(s) this node can see (bbbbbbbb…, cccccccc…) is refused DISCOVER on ep1, so it "
              "cannot resolve the endpoint it may now fork and the attempt fails as an unresolvable subject. Grant "
              "the pair (`--surfaces FORK,DISCOVER`) or lift the DISCOVER deny that names it.");
    // The second argument decides whether a further line is added to say that DISCOVER was left
    // unchanged.
    EXPECT_EQ(access_locked_lines("ep1", false).size(), 1u);
    EXPECT_THAT(access_locked_lines("ep1", true), ElementsAre(StartsWith("ACCESS_LOCKED:ep1 now refuses ALL"),
                                                              StartsWith("ACCESS_DISCOVER_UNCHANGED:ep1 is still")));
}

TEST(AccessTargetNodes, ByNodeBySubnetByName) {
    test_support::TempDir dir;
    store::RosterStore roster;
    store::RosterEntry member;
    // One member in one subnet: "lab" resolves to node_b, while "ops" has no row and gives an
    // error rather than an empty list.
    member.pubkey_hex = node_b;
    member.subnet = "lab";
    roster.members.push_back(member);
    using K = AccessTargetSpec::Kind;
    // A node is never looked up.
    EXPECT_EQ(access_target_nodes({K::ByNode, "unknown"}, roster, dir.path), std::vector<std::string>{"unknown"});
    EXPECT_EQ(access_target_nodes({K::BySubnet, "lab"}, roster, dir.path), std::vector<std::string>{node_b});
    auto empty = access_target_nodes({K::BySubnet, "ops"}, roster, dir.path);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(),
              "subnet `ops` has no members on this node's roster today, so there was no machine to put the "
              "question to");
    // A name that breaks the endpoint-id rule is never joined to a path.
    for (const char* name : {"../x", "nobody"}) {
        // The temporary home has no perches and no snapshots, so "nobody" is not found. "../x"
        // gets the same message, so the user sees one kind of failure for both.
        auto none = access_target_nodes({K::ByName, name}, roster, dir.path);
        ASSERT_FALSE(none) << name;
        EXPECT_EQ(none.error(), fmt::format("`{}` resolves to no machine this node knows — neither a local perch "
                                            "nor a row in a registry snapshot — so there was no origin to put the "
                                            "question to",
                                            name));
    }
    // The check applies with all three flags false and an endpoint given. Setting the first flag
    // or leaving out the endpoint is each enough to switch it off.
    EXPECT_TRUE(grant_effect_check_applies(false, false, false, std::string("ep1")));
    EXPECT_FALSE(grant_effect_check_applies(true, false, false, std::string("ep1")));
    EXPECT_FALSE(grant_effect_check_applies(false, false, false, std::nullopt));
}

}  // namespace
}  // namespace vyn::cli::access_pieces_test
