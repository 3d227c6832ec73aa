// The shared steps of the cross-node operations: op ids from `cli-ops.json`
// and their retry, the target's node over a roster snapshot, the wording of
// an ambiguous target, the contacts fallback and the route to a node.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <variant>

#include "vyn/cli/wansend/frame.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::wansend::frame_test {
namespace {

namespace reg = net::registry;

// Follows a cross-node operation up to the dial: drawing its number, finding the target's node in
// a registry snapshot, falling back to contact hints, and turning the node into an address. The op
// tests read the counter file back after the draws, as it is the state that successive draws
// share. Most target tests build snapshots in memory with lab and on; those for this node's own
// name and for departed or offline nodes write registry files and notes into a temporary home,
// where the functions under test look for them.
const std::string node_a = "aaaaaaaa" + std::string(56, '1');
// The ids differ within their first eight characters, the length of the short ids in the messages,
// so "aaaa" is already enough to name node_a.
const std::string node_b = "bbbbbbbb" + std::string(56, '2');
const std::string own = "cccccccc" + std::string(56, '3');

reg::Instance on(const std::string& node, std::optional<std::string> label = std::nullopt) {
    reg::Instance instance;
    instance.node = node;
    instance.node_label = std::move(label);
    return instance;
}

// One subnet "lab" in which each endpoint has the given instances.
RosterSnapshot lab(std::map<std::string, std::vector<reg::Instance>> endpoints) {
    RosterSnapshot snapshot;
    // The map was taken by value, so its instance lists can be moved out; the key is const and is
    // copied.
    for (auto& [id, instances] : endpoints)
        snapshot["lab"].by_id[id] = std::move(instances);
    return snapshot;
}

// Resolves as the node `own` would, with a view that hides nothing unless the test passes one. The
// text must parse, as the address is used right after the check.
reg::InstanceResolution resolve(const RosterSnapshot& snapshot, const std::string& text,
                                const store::VisibilityView& view = {}) {
    auto addr = proto::parse_qualified_addr(text);
    EXPECT_TRUE(addr);
    return registry_resolve_target(snapshot, *addr, own, view);
}

TEST(CliOps, AMissingCounterStartsAtOneAndEveryDrawAdvancesIt) {
    test_support::TempDir home;
    auto first = cli_op_draw(home.path);
    ASSERT_TRUE(first) << first.error();
    // The text form is the node id, the word cli and the number, so equal numbers drawn on two
    // nodes still give different op ids.
    EXPECT_EQ(op_id_text(own, first->n), own + ":cli:1");
    // The file holds the last number dealt, not the next one: "1" after the first draw.
    EXPECT_EQ(test_support::read_file(store::cli_ops_path_in(home.path)), "1");
    auto second = cli_op_draw(home.path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->n, 2u);
    EXPECT_EQ(test_support::read_file(store::cli_ops_path_in(home.path)), "2");

    // The drawn number is the first origin; a later one advances the counter.
    auto origin = cli_op_origin_next(*second);
    // The call changes the draw it is given. The same `second` yields 2 without touching the file,
    // then 3, which is written back as the counter.
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->op_id, 2u);
    EXPECT_EQ(origin->minter, wire::Minter::Cli);
    auto next = cli_op_origin_next(*second);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->op_id, 3u);
    EXPECT_EQ(test_support::read_file(store::cli_ops_path_in(home.path)), "3");
}

TEST(CliOps, OnlyAStreamNoLongerHeldIsTriedOnceMoreWithAFreshNumber) {
    struct Case {
        const char* name;
        std::vector<std::string> failures;  // what the attempts fail with, in turn; then success
        std::vector<std::uint64_t> origins;
        bool ok;
        std::string counter_after;
    };
    // The callback reports failures as plain text, so the wording is what sets this failure apart
    // from "connection reset". A changed message would no longer be retried.
    const std::string held =
        "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
        "op_id";
    // With one held failure, attempt 1 uses origin 1 and fails, attempt 2 draws 2 and succeeds,
    // and the counter ends at "2". With two, the second failure is returned and no number 3 is
    // drawn.
    const std::vector<Case> cases = {
        {"first attempt succeeds", {}, {1}, true, "1"},
        {"retried once", {held}, {1, 2}, true, "2"},
        {"a second such failure is final", {held, held}, {1, 2}, false, "2"},
        {"another failure is not retried", {"connection reset"}, {1}, false, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so the counter starts from nothing and the first origin is 1.
        test_support::TempDir home;
        auto draw = cli_op_draw(home.path);
        ASSERT_TRUE(draw);
        std::vector<std::uint64_t> seen;
        auto result = with_origin_retry(*draw, [&](OpOrigin origin) -> std::expected<int, std::string> {
            seen.push_back(origin.op_id);
            // The push comes first, so seen.size() is the number of this attempt counted from 1.
            // Attempt k fails with failures[k - 1] while there is one, and later attempts return
            // 7.
            if (seen.size() <= c.failures.size()) return std::unexpected(c.failures[seen.size() - 1]);
            return 7;
        });
        EXPECT_EQ(seen, c.origins);
        EXPECT_EQ(result.has_value(), c.ok);
        // The counter equals the last origin used, so a failure that is not retried costs no
        // further number.
        EXPECT_EQ(test_support::read_file(store::cli_ops_path_in(home.path)), c.counter_after);
    }
}

TEST(TargetNode, ThisNodesInstanceWinsUnlessAnotherIsNamed) {
    // This node's instance is listed second, so its win in the first check does not come from its
    // position.
    const auto snapshot = lab({{"bob", {on(node_a), on(own)}}});
    auto found = resolve(snapshot, "bob");
    ASSERT_TRUE(std::holds_alternative<reg::InstanceFound>(found));
    EXPECT_EQ(std::get<reg::InstanceFound>(found).instance.node, own);
    auto named = resolve(snapshot, "bob@aaaa");
    ASSERT_TRUE(std::holds_alternative<reg::InstanceFound>(named));
    EXPECT_EQ(std::get<reg::InstanceFound>(named).instance.node, node_a);
    // The snapshot has no subnet "other", and a subnet in the address is binding: bob is not
    // looked up in "lab" instead.
    EXPECT_TRUE(std::holds_alternative<reg::InstanceNotFound>(resolve(snapshot, "other:bob")));
}

TEST(TargetNode, AnAmbiguousTargetListsItsNodesByUniqueLabelOrShortId) {
    struct Case {
        const char* name;
        RosterSnapshot snapshot;
        std::string address;
        std::string message;
    };
    // "Box" and "box" count as the same label, so neither tells the nodes apart and both fall back
    // to eight characters of the id. In the third case node_b gets its label from zed's instance,
    // while node_a has none anywhere and shows its id. The last case has a qualifier, which
    // changes the opening of the message.
    const std::vector<Case> cases = {
        {"a shared label shows short ids (case ignored)",
         lab({{"bob", {on(node_a, "Box"), on(node_b, "box")}}}), "bob",
         "several nodes hold 'bob' \u2014 pick one: bob@aaaaaaaa, bob@bbbbbbbb"},
        {"unique labels are shown", lab({{"bob", {on(node_a, "alpha"), on(node_b, "beta")}}}), "bob",
         "several nodes hold 'bob' \u2014 pick one: bob@alpha, bob@beta"},
        {"a label found on another endpoint's instance counts",
         lab({{"bob", {on(node_a), on(node_b)}}, {"zed", {on(node_b, "beta")}}}), "bob",
         "several nodes hold 'bob' \u2014 pick one: bob@aaaaaaaa, bob@beta"},
        {"a qualifier that matches several nodes", lab({{"bob", {on(node_a, "box"), on(node_b, "box")}}}),
         "bob@box", "'@box' matches several nodes \u2014 pick one: bob@aaaaaaaa, bob@bbbbbbbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve(c.snapshot, c.address);
        ASSERT_TRUE(std::holds_alternative<reg::InstanceAmbiguous>(resolved));
        // The whole snapshot goes in beside the matches, because a node's label may stand on an
        // instance of another endpoint.
        EXPECT_EQ(ambiguous_target_message("bob", std::get<reg::InstanceAmbiguous>(resolved), c.snapshot),
                  c.message);
    }
}

TEST(TargetNode, HiddenTargetsAreExcludedAndTheFirstHintWithANodeRoutes) {
    // The first hint ties bob to no node, so it cannot route. The second is the first that names
    // one, and it wins over node_b in the third.
    const std::vector<KnownPeerHint> hints = {
        {"bob", "this node's own rules name them", std::nullopt, ContactRelation::AdmitsInbound},
        {"bob", "outbound traffic just now", node_a, ContactRelation::RecentTraffic},
        {"bob", "we knocked them; not answered yet", node_b, ContactRelation::InvitedOutbound},
    };
    store::VisibilityView view;
    auto route = contact_route_lookup("bob", hints, view);
    EXPECT_EQ(route.kind, ContactRoute::Kind::Found);
    EXPECT_EQ(route.node, node_a);
    EXPECT_EQ(contact_route_lookup("carol", hints, view).kind, ContactRoute::Kind::NotFound);

    // This node's own settings hide bob in one subnet: the registry skips it
    // there, and the fallback says so rather than routing by a hint.
    view.store.overrides["bob"]["lab"] = true;
    // Excluded is kept apart from NotFound, so a caller can tell a hidden name from an unknown one
    // even though two hints could route it.
    EXPECT_EQ(contact_route_lookup("bob", hints, view).kind, ContactRoute::Kind::Excluded);
    // The registry has no outcome of its own for a hidden endpoint: bob's one instance is skipped
    // and the result is a plain not found.
    EXPECT_TRUE(
        std::holds_alternative<reg::InstanceNotFound>(resolve(lab({{"bob", {on(node_a)}}}), "bob", view)));
}

// An address that names a node: carl's first hint names another node, and
// the send must neither go there nor be told as gone to the node named.
TEST(TargetNode, ANamedNodeIsTheOnlyOneAHintOrTheRosterCanRouteTo) {
    const std::string node_c = "cafecafe" + std::string(56, '4');
    // The id of a freshly made key, absent from the hints, the snapshot and the known nodes, so
    // nothing but its whole form in the address can lead to it.
    const std::string keyed = proto::public_key_hex(proto::signing_key_public(proto::signing_key_generate()));
    const std::vector<KnownPeerHint> hints = {
        {"carl", "outbound traffic just now", node_c, ContactRelation::RecentTraffic},
        {"carl", "we knocked them; not answered yet", node_b, ContactRelation::InvitedOutbound},
    };
    // Holds bob alone. Its part for carl and dave is to supply the label "box" for node_a.
    const auto snapshot = lab({{"bob", {on(node_a, "box")}}});
    const std::vector<std::string> known = {node_a, node_b, node_c};
    struct Case {
        const char* name;
        std::string endpoint, qualifier;
        ContactRoute::Kind kind;
        std::string node;
    };
    // For carl@bbbb the first hint names node_c, which does not start so, and the lookup goes on
    // to the second and takes node_b. For carl@BOX no hint fits, but the label on bob's instance
    // gives node_a. "deadbeef" is neither a whole id nor the start of a known one, so it finds
    // nothing.
    const std::vector<Case> cases = {
        {"a later hint that names the node", "carl", "bbbb", ContactRoute::Kind::Found, node_b},
        {"the node named by its label alone", "carl", "BOX", ContactRoute::Kind::Found, node_a},
        {"the first hint's node, named", "carl", node_c, ContactRoute::Kind::Found, node_c},
        {"a known node no hint ties the endpoint to", "dave", "aaaa", ContactRoute::Kind::Found, node_a},
        {"a whole node id this node never heard of", "carl", keyed, ContactRoute::Kind::Found, keyed},
        {"the same id in capitals", "carl", [&] {
             // The expected node is the lower-case id, so capitals must be folded before the
             // result is handed on. The cast to unsigned char is needed because toupper is
             // undefined for negative values.
             std::string up = keyed;
             for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return up;
         }(), ContactRoute::Kind::Found, keyed},
        {"a qualifier no node matches", "bob", "deadbeef", ContactRoute::Kind::NotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto route = contact_route_lookup(c.endpoint, c.qualifier, hints, {}, snapshot, known);
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_EQ(route.node, c.node);
        // Set when a qualifier was given and matched no node; it stays false when a route was
        // found.
        EXPECT_EQ(route.unmatched, c.kind == ContactRoute::Kind::NotFound);
    }
    // Shares "cafe" with node_c and differs from the fifth character on, so the prefix matches
    // both while their short ids still tell them apart.
    const std::string node_c2 = "cafe0000" + std::string(56, '5');
    // No hints are passed, so the ambiguity comes from the list of known nodes alone, and the
    // matches keep the order of that list.
    const auto two = contact_route_lookup("carl", "cafe", {}, {}, snapshot, {node_c, node_c2});
    EXPECT_EQ(two.kind, ContactRoute::Kind::Ambiguous);
    EXPECT_EQ(two.matches, (std::vector<std::string>{"cafecafe", "cafe0000"}));
    EXPECT_EQ(ambiguous_target_message("carl", reg::InstanceAmbiguous{"cafe", two.matches}, snapshot),
              "'@cafe' matches several nodes \u2014 pick one: carl@cafecafe, carl@cafe0000");

    // The same lookup finds node_b when nothing is hidden, so a hidden endpoint stays excluded
    // even where the address names its node.
    store::VisibilityView hidden;
    hidden.store.overrides["carl"]["lab"] = true;
    EXPECT_EQ(contact_route_lookup("carl", "bbbb", hints, hidden, snapshot, known).kind, ContactRoute::Kind::Excluded);
}

TEST(Route, ARememberedAddressElseTheNodeKeyAloneElseNone) {
    test_support::TempDir home;
    const auto file = store::peer_addrs_path_in(home.path);
    // A JSON object with the node id and its socket addresses. It is compared whole, so the
    // remembered address must come back unchanged.
    const store::PeerAddress remembered = {{"id", node_a}, {"addrs", {"127.0.0.1:4000"}}};
    ASSERT_TRUE(store::peer_addr_record_at(file, node_a, remembered));
    EXPECT_EQ(route_node_address(home.path, node_a), remembered);

    // An address whose last dial failed is not handed out, and this id is no key to dial alone.
    ASSERT_TRUE(store::peer_addr_mark_suspect_at(file, node_a));
    EXPECT_EQ(route_node_address(home.path, node_a), std::nullopt);
    EXPECT_EQ(route_node_address(home.path, "not-a-node"), std::nullopt);

    // A node with no address of its own is dialed by its key, for discovery to find.
    auto key = store::node_key_load_or_create_at(home.path / "other.key");
    // The key file only serves to make a valid id. No address is recorded for it, so the lookup
    // has the key alone to go by.
    ASSERT_TRUE(key);
    const std::string other = proto::public_key_hex(proto::signing_key_public(*key));
    auto bare = route_node_address(home.path, other);
    ASSERT_TRUE(bare);
    // Reads with an empty default, so an address without an id fails the comparison instead of
    // throwing.
    EXPECT_EQ(bare->value("id", std::string()), other);
}

// A send pinned to this node is a local one: the address loses its node
// qualifier when that names this node and no other node known here.
TEST(OwnNode, AQualifierThatNamesThisNodeAloneMakesTheSendLocal) {
    test_support::TempDir home;
    EXPECT_EQ(own_node_local_target(home.path, "alice@aaaa"), std::nullopt) << "no node key yet";
    auto key = store::node_key_load_or_create_at(store::node_key_path_in(home.path));
    ASSERT_TRUE(key);
    const std::string self = proto::public_key_hex(proto::signing_key_public(*key));
    // Another node whose id starts as this one's, and one that does not.
    const std::string twin = self.substr(0, 4) + std::string(60, self[4] == 'f' ? '0' : 'f');
    const auto dir = store::registry_dir_in(home.path);
    // An ofstream does not create missing directories, so without this the registry would silently
    // not be written.
    std::filesystem::create_directories(dir);
    reg::SubnetRegistry registry;
    // Gives this node a label, and the next line makes two other nodes known, one of them
    // labelled, so a qualifier can match here, elsewhere or both.
    registry.by_id["alice"] = {on(self, "desk")};
    registry.by_id["bob"] = {on(twin, "box"), on(node_a)};
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the first lookup.
    std::ofstream(dir / "lab.json", std::ios::binary) << reg::subnet_registry_file_text(registry);
    std::string upper = self;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string target;
        std::optional<std::string> local;
    };
    // No value means the address is left as it is, not that it is wrong. The twin's id begins with
    // the same four characters and differs at the fifth, so eight characters name this node alone
    // and four do not. A subnet prefix survives the cut, and the endpoint need not be registered
    // here, as carol shows.
    const std::vector<Case> cases = {
        {"no qualifier", "alice", std::nullopt},
        {"the whole id", "alice@" + self, "alice"},
        {"the whole id in capitals", "alice@" + upper, "alice"},
        {"a short id only this node has", "alice@" + self.substr(0, 8), "alice"},
        {"this node's label", "alice@DESK", "alice"},
        {"with a subnet", "lab:alice@" + self.substr(0, 8), "lab:alice"},
        {"an endpoint this node does not hold", "carol@" + self, "carol"},
        {"a prefix another node shares", "alice@" + self.substr(0, 4), std::nullopt},
        {"another node", "alice@" + node_a, std::nullopt},
        {"another node's label", "alice@box", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(own_node_local_target(home.path, c.target), c.local);
    }
}

// Hints that tie an endpoint to a node that said goodbye route nowhere: the
// next hint, naming a node still there, decides.
TEST(Departed, AHintToADepartedNodeGivesWayToTheNext) {
    test_support::TempDir home;
    // A home without a registry directory gives an empty set, not a failure.
    EXPECT_TRUE(departed_nodes_in(home.path).empty());
    ASSERT_TRUE(store::departed_meta_note(store::registry_dir_in(home.path), node_a, true, 5));
    const auto departed = departed_nodes_in(home.path);
    EXPECT_EQ(departed, (std::set<std::string, std::less<>>{node_a}));
    const std::vector<KnownPeerHint> hints = {
        {"frank", "outbound traffic just now", node_a, ContactRelation::RecentTraffic},
        {"frank", "we knocked them; not answered yet", node_b, ContactRelation::InvitedOutbound},
    };
    // The filter runs before the lookup, which itself knows nothing of departures: with node_a's
    // hint gone, the first one left names node_b.
    const auto route = contact_route_lookup("frank", hints_without(hints, departed), {});
    EXPECT_EQ(route.kind, ContactRoute::Kind::Found);
    EXPECT_EQ(route.node, node_b);
    // With its sole hint dropped the endpoint is simply unknown; there is no fallback to the
    // departed node.
    EXPECT_EQ(contact_route_lookup("frank", hints_without({hints[0]}, departed), {}).kind,
              ContactRoute::Kind::NotFound);
}

// A node known offline without a goodbye (killed) gives way where a live node
// holds the name, and is still the one tried where it alone held it or where
// the address names it; a goodbye keeps it out even so. Where every holder is
// known offline there is no pick to offer: the refusal says they are offline.
TEST(KnownOffline, ANodeKnownOfflineGivesWayToALiveHolderAndIsTriedWhereAlone) {
    test_support::TempDir home;
    const auto dir = store::registry_dir_in(home.path);
    std::filesystem::create_directories(dir);
    // frank has two holders and dave has node_a alone, so the same notes on node_a show both the
    // giving way and the last resort.
    const auto snapshot_file = lab({{"frank", {on(node_a), on(node_b)}}, {"dave", {on(node_a)}}});
    std::ofstream(dir / "lab.json") << reg::subnet_registry_file_text(snapshot_file.at("lab"));
    std::string said;  // the refusal of the last ambiguous resolution
    // Sums up a resolution in one word or a node id, so the table can compare plain strings. It
    // reads the registry files anew on each call, and an ambiguous result also leaves its refusal
    // text in `said`.
    auto node_of = [&](const std::string& text) -> std::string {
        auto addr = proto::parse_qualified_addr(text);
        EXPECT_TRUE(addr);
        const auto snapshot = net::registry::roster_snapshot_read(dir);
        // Takes the home as well as the snapshot, because the offline and departed notes lie in
        // its registry directory.
        const auto got = registry_resolve_target_in(home.path, snapshot, *addr, own, {});
        if (const auto* found = std::get_if<reg::InstanceFound>(&got)) return found->instance.node;
        const auto* several = std::get_if<reg::InstanceAmbiguous>(&got);
        if (!several) return "none";
        said = ambiguous_target_message(addr->endpoint, *several, snapshot);
        return several->offline ? "all offline" : "ambiguous";
    };
    struct Case {
        const char* name;
        bool offline, departed, b_offline;
        std::string frank, dave, pinned;
    };
    // With a known offline, frank goes to b, while dave and the pinned frank still go to a. After
    // a's goodbye those two find nothing. With b offline as well, frank is refused as all offline
    // in one case, but in the last a is out by its goodbye and b, now the sole holder, is tried.
    const std::vector<Case> cases = {
        {"both live", false, false, false, "ambiguous", node_a, node_a},
        {"a known offline", true, false, false, node_b, node_a, node_a},
        {"a said goodbye", false, true, false, node_b, "none", "none"},
        {"a and b known offline", true, false, true, "all offline", node_a, node_a},
        {"a said goodbye, b known offline", false, true, true, node_b, "none", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home, so each writes all three notes, the false ones too. Otherwise
        // the goodbye of the third case would still keep node_a out in the fourth.
        ASSERT_TRUE(store::offline_meta_note(dir, node_a, c.offline, 5));
        ASSERT_TRUE(store::departed_meta_note(dir, node_a, c.departed, 5));
        ASSERT_TRUE(store::offline_meta_note(dir, node_b, c.b_offline, 5));
        // Emptied so that the text checked below can only come from this case.
        said.clear();
        EXPECT_EQ(node_of("frank"), c.frank);
        if (c.frank == "all offline") {
            EXPECT_NE(said.find("are all offline"), std::string::npos) << said;
            EXPECT_EQ(said.find("pick one"), std::string::npos) << said;
        }
        EXPECT_EQ(node_of("dave"), c.dave);
        EXPECT_EQ(node_of("frank@" + node_a), c.pinned);
    }
}

}  // namespace
}  // namespace vyn::cli::wansend::frame_test
