// Known-peer hints over real stores in a home of the test's own, and the age words.
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/wansend/hints.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::wansend::hints_test {
namespace {

namespace access = policy::access;
namespace contacts = policy::contacts;
namespace knock = policy::knock;

// Runs known_peer_hints over access, ledger and knock stores saved in a temporary home, and checks
// age_text at the edges of its units. The fixture saves a default policy before a test begins; its
// helpers then write one store apiece, and details turns the resulting hints into short lines to
// compare. The current time is passed in as this constant, in milliseconds, so ages come out
// exact.
constexpr std::uint64_t now = 2'000'000'000'000;
// 14 * 24 * 3600 * 1000 milliseconds, the oldest traffic that still gives a hint.
constexpr std::uint64_t fourteen_days = 1'209'600'000;

TEST(AgeText, EachUnitFromItsFirstMillisecond) {
    // Pairs on both sides of a border show that ages round down: 59'999 is still "just now" and
    // 3'599'999 is 59 minutes, not an hour. Days are the largest unit shown.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "just now"},         {59'999, "just now"},     {60'000, "1m ago"},     {3'599'999, "59m ago"},
        {3'600'000, "1h ago"},   {86'399'999, "23h ago"}, {86'400'000, "1d ago"}, {fourteen_days, "14d ago"},
    };
    for (const auto& [age, text] : cases)
        EXPECT_EQ(age_text(age), text) << age;
}

// GoogleTest builds a new fixture object for each test, so no store carries over from one to the
// next.
class Hints : public ::testing::Test {
  protected:
    // Leaves a readable policy in place for the tests that write nothing but a ledger or knocks.
    void SetUp() override {
        auto policy = access::access_store_default();
        policy.version = 2;
        ASSERT_TRUE(access::access_store_save_at(policy, store::access_path_in(home_.path)));
    }
    // Starts from the default again and saves the whole policy, so a second call replaces the
    // earlier rules instead of adding to them.
    void rules(std::vector<access::AccessRule> node_rules, std::vector<access::EndpointAcl> endpoints = {}) {
        auto policy = access::access_store_default();
        policy.version = 2;
        policy.node.rules = std::move(node_rules);
        policy.endpoints = std::move(endpoints);
        ASSERT_TRUE(access::access_store_save_at(policy, store::access_path_in(home_.path)));
    }
    void ledger(std::vector<contacts::ContactRow> rows) {
        ASSERT_TRUE(contacts::contact_ledger_save(home_.path, contacts::ContactLedger{std::move(rows)}));
    }
    void knocks(knock::KnockStore store) {
        ASSERT_TRUE(knock::knock_store_save_at(store, store::knocks_path_in(home_.path)));
    }
    std::vector<std::string> details() {
        std::vector<std::string> out;
        for (const auto& hint : known_peer_hints(home_.path, now))
            out.push_back(hint.name + ": " + hint.detail);
        return out;
    }

    test_support::TempDir home_;
};

access::AccessRule allow_sender(std::string id) {
    access::AccessRule rule;
    rule.subject = access::Subject::sender_endpoint(std::move(id));
    return rule;
}

TEST_F(Hints, NothingStoredGivesNoHints) {
    EXPECT_TRUE(known_peer_hints(home_.path, now).empty());
}

TEST_F(Hints, AccessRowsThenTrafficThenKnocks) {
    // carol is in the node's rules and bob in those of endpoint "me". Both lists give hints, and
    // bob comes out first although the node's rules are passed first.
    rules({allow_sender("carol")}, {access::EndpointAcl{"me", {allow_sender("bob")}, {}}});
    ledger({{contacts::ContactDirection::Outbound, "bob", "n-bob", now - 5 * 60'000}});
    knock::Knock sent;
    sent.id = "k-1";
    sent.target = "dave";
    sent.outbound = true;
    knocks(knock::KnockStore{{sent}, {}, {}, {}, {}});

    const auto hints = known_peer_hints(home_.path, now);
    // Three stores give four rows, because bob appears twice: his rule names no node, his traffic
    // does, and the two are not merged.
    ASSERT_EQ(hints.size(), 4u);
    EXPECT_EQ(hints[0], (KnownPeerHint{"bob", "this node's own rules name them", std::nullopt,
                                       ContactRelation::AdmitsInbound}));
    EXPECT_EQ(hints[1].name, "carol");
    EXPECT_EQ(hints[2], (KnownPeerHint{"bob", "outbound traffic 5m ago", std::string("n-bob"),
                                       ContactRelation::RecentTraffic}));
    EXPECT_EQ(hints[3], (KnownPeerHint{"dave", "we knocked them; not answered yet", std::nullopt,
                                       ContactRelation::InvitedOutbound}));
    EXPECT_EQ(contact_relation_word(hints[3].relation), "invited-outbound");
}

TEST_F(Hints, TrafficCountsUpToFourteenDaysAndAFutureStampIsNow) {
    // An age of exactly fourteen days is kept and one millisecond more is dropped. The stamp 10 s
    // ahead must be treated as age zero, since the unsigned subtraction would otherwise wrap to a
    // huge age.
    ledger({
        {contacts::ContactDirection::Inbound, "edge", "n1", now - fourteen_days},
        {contacts::ContactDirection::Inbound, "stale", "n1", now - fourteen_days - 1},
        {contacts::ContactDirection::Outbound, "ahead", "n2", now + 10'000},
    });
    // The newer row comes second, so rows are not sorted newest first.
    EXPECT_EQ(details(), (std::vector<std::string>{"edge: inbound traffic 14d ago", "ahead: outbound traffic just now"}));
}

TEST_F(Hints, OnlyOutboundKnocksGiveRowsWordedByWhatReachedThisNode) {
    auto sent = [](std::string id, std::string target, std::optional<std::string> node,
                   std::optional<std::uint64_t> receipt, knock::KnockState state = knock::KnockState::Pending) {
        knock::Knock k;
        k.id = std::move(id);
        k.target = std::move(target);
        k.outbound = true;
        k.target_node = std::move(node);
        k.receipt_ms = receipt;
        k.state = state;
        return k;
    };
    knock::KnockStore store;
    // "a" has no receipt, yet the pre-auth below proves its approval. "b" has a receipt from a
    // remote node and no such proof, so it counts as unanswered. "c" names no node, and there the
    // receipt is enough. "d" is decided by its state.
    store.knocks = {
        sent("k-1", "a", "n1", std::nullopt),
        sent("k-2", "b", "n1", 5),  // a receipt alone proves nothing for a remote node
        sent("k-3", "c", std::nullopt, 5),
        sent("k-4", "d", std::nullopt, std::nullopt, knock::KnockState::Denied),
    };
    knock::Knock received = sent("k-5", "e", "n1", std::nullopt);
    // Matches the first knock in node and state, so the direction alone keeps "e" out of the
    // result.
    received.outbound = false;
    store.knocks.push_back(received);
    knock::MutualPreAuth settled;
    settled.kind = knock::PreAuthKey::Knock;
    // Ties the pre-auth to the first knock by its id; "k-2" has none.
    settled.key_id = "k-1";
    settled.owner = "me";
    settled.consumed = true;
    store.pre_auths = {settled};
    knocks(store);
    EXPECT_EQ(details(), (std::vector<std::string>{
                             "a: we knocked them; they approved (answer receipt proven here)",
                             "b: we knocked them; no answer has reached this node",
                             "c: we knocked them; they approved",
                             "d: we knocked them; they declined",
                         }));
}

TEST_F(Hints, ADamagedStoreOnlyDropsItsOwnGroup) {
    ledger({{contacts::ContactDirection::Outbound, "bob", "n-bob", now}});
    std::ofstream(store::knocks_path_in(home_.path)) << "{not json";
    // The unreadable knock file neither fails the call nor costs the traffic row.
    EXPECT_EQ(details(), (std::vector<std::string>{"bob: outbound traffic just now"}));
}

}  // namespace
}  // namespace vyn::cli::wansend::hints_test
