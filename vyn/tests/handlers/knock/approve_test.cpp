// `vyn knock approve` in process, with the notice and the answer to the
// knocker's node caught by the test: what is granted, what stays pending and
// for whom, what each store holds afterwards, and who is told.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "knock_home.hpp"
#include "vyn/cli/handlers/knock/verbs.hpp"
#include "vyn/policy/access/access_edit.hpp"

namespace vyn::cli::knock_test {

using namespace vyn::cli::knockcmd;
using ::testing::HasSubstr;
namespace acc = policy::access;

// Both ids are 64 characters long, so they pass for full node ids, and each repeats one character
// so it is easy to spot in output: remote_node shortens to eight e's in the receipt warning below.
// A knock filed with this_node takes the local path, and one filed with remote_node has its answer
// sent over answer_send.
const std::string remote_node(64, 'e');
const std::string this_node(64, '1');

// Owned strings, because answer_send is handed views that need not outlive the call.
struct Sent {
    std::string node, id, answerer;
    bool granted = false;
};

// Runs the real approve command against hooks that record instead of send. The hooks capture
// `this`, so an Approver is used where it was built: a copy's hooks would still append to the
// first object's vectors.
class Approver {
  public:
    Approver() {
        // The one hook left real. It is asked at each approval, not here, so a later
        // `KnockHome::act_as` changes who is answering even for an Approver that already exists.
        env.answerer = knock_answerer_of_process;
        env.local_node_id = [] { return this_node; };
        env.notice_post = [this](std::string_view knocker, std::string_view, std::string_view,
                                 std::string_view text) -> std::expected<void, std::string> {
            // Keeps the knocker and the text and drops the two arguments between them. It reports
            // success each time, so a failing notice is not exercised here.
            notices.push_back(fmt::format("{}: {}", knocker, text));
            return {};
        };
        // `reply` is read when the command calls, so a test may set it any time before `approve`.
        env.answer_send = [this](std::string_view node, std::string_view id, std::string_view answerer, bool granted) {
            answers.push_back({std::string(node), std::string(id), std::string(answerer), granted});
            return reply;
        };
    }
    // Nothing is cleared between calls: notices and answers pile up over the life of the Approver,
    // and a test that approves twice must count both.
    Captured approve(ApproveRequest request) {
        return capture([&] { return knock_approve_command(request, env); });
    }

    ApproveEnv env;
    std::vector<std::string> notices;
    std::vector<Sent> answers;
    AnswerResult reply{AnswerResult::Kind::Ignored, {}, {}};
};

// In ApproveRequest the third value is --approve-requested and the fourth --admit-node; leaving
// the surface list unset means the knock's own list is what gets granted.
ApproveRequest requested(std::string id) {
    return {std::move(id), std::nullopt, true, false, std::nullopt};
}
// --approve-requested stays false here, so the surface list alone names the grant.
ApproveRequest with_surfaces(std::string id, std::string surfaces, bool admit_node = false) {
    return {std::move(id), std::move(surfaces), false, admit_node, std::nullopt};
}

// The pointer leads into `store`, so the store has to be a named local that outlives it; passing
// `h.access()` directly would leave it dangling. Null means the endpoint has no entry at all,
// which tests must rule out before reading rules.
const acc::EndpointAcl* acl_of(const acc::AccessStore& store, std::string_view endpoint) {
    for (const auto& acl : store.endpoints)
        if (acl.endpoint == endpoint) return &acl;
    return nullptr;
}

// All the knocks sit in one store and every refusal runs against it, so a single comparison at the
// end covers both stores for the whole series.
TEST(KnockApprove, RefusalsLeaveBothStoresAsTheyWere) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    s.knocks.push_back(knock_of("k-00000000000a", "alice", remote_node, "bob", {"MSG"}, now));
    auto expired = knock_of("k-00000000000b", "alice", remote_node, "bob", {"MSG"}, now);
    // One millisecond in the past while the state still says pending, so only the clock can be the
    // ground for refusing it.
    expired.expires_ms = now - 1;
    s.knocks.push_back(expired);
    s.knocks.push_back(kn::knock_mark_sent_to_node(knock_of("k-00000000000c", "bob", "", "carol", {"MSG"}, now),
                                                   remote_node));
    // Unexpired and addressed like the first knock; only its state differs, which shows that an
    // approval cannot be repeated.
    auto approved = knock_of("k-00000000000d", "alice", remote_node, "bob", {"MSG"}, now);
    approved.state = kn::KnockState::Approved;
    s.knocks.push_back(approved);
    h.save(s);
    const auto policy = h.access();
    Approver a;

    const std::string not_answerable =
        " is not a pending, unexpired knock (an expired knock cannot be approved even if a listing still showed it)\n";
    // The id with a capital K is refused although its lower-case twin is pending: ids match by
    // exact case. `MSG,bogus` shows that one unknown name refuses the whole list, with MSG not
    // granted on the way. That last text stops inside the list of known surfaces, which is why the
    // loop compares beginnings.
    const std::vector<std::pair<ApproveRequest, std::string>> cases{
        {{"k-00000000000a", std::nullopt, false, false, std::nullopt},
         "KNOCK_NAME_THE_GRANT: say what you are granting \u2014 --approve-requested to grant what was asked, or "
         "--surfaces <S1,S2> to grant less\n"},
        {requested("k-00000000000b"), "KNOCK_NOT_ANSWERABLE: k-00000000000b" + not_answerable},
        {requested("k-00000000000c"), "KNOCK_NOT_ANSWERABLE: k-00000000000c" + not_answerable},
        {requested("k-00000000000d"), "KNOCK_NOT_ANSWERABLE: k-00000000000d" + not_answerable},
        {requested("K-00000000000A"), "KNOCK_NOT_ANSWERABLE: K-00000000000A" + not_answerable},
        {with_surfaces("k-00000000000a", "WEB"),
         "KNOCK_NOT_REQUESTED: WEB was not asked for. An approval may narrow what was requested, never widen it\n"},
        {with_surfaces("k-00000000000a", "MSG,bogus"),
         "KNOCK_NO_SUCH_SURFACE: bogus is not a control surface. Known surfaces: MSG, "},
    };
    for (const auto& [request, err] : cases) {
        const auto r = a.approve(request);
        EXPECT_EQ(r.code, 1) << request.id;
        EXPECT_EQ(r.out, "") << request.id;
        EXPECT_TRUE(r.err.starts_with(err)) << r.err;
        // A matching beginning would let extra lines through, so the newline count holds each
        // refusal to a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // An agent answers only its own inbox.
    h.act_as("mallory");
    // The first knock is still pending after the cases above, so the caller's identity is the only
    // reason left for this refusal.
    const auto foreign = a.approve(requested("k-00000000000a"));
    EXPECT_EQ(foreign.code, 1);
    EXPECT_TRUE(foreign.err.starts_with("KNOCK_NOT_YOURS: k-00000000000a is addressed to bob ")) << foreign.err;

    // Compared with the store as built in memory, expired knock included: refusing it does not
    // rewrite or drop it.
    EXPECT_EQ(h.knocks(), s);
    EXPECT_EQ(h.access(), policy);
    EXPECT_TRUE(a.notices.empty());
    EXPECT_TRUE(a.answers.empty());
}

TEST(KnockApprove, AFullApprovalWritesTheRulesSettlesTheKnockAndTellsTheKnocker) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    // The empty surface list asks for every surface, not for none.
    s.knocks.push_back(knock_of("k-00000000000a", "alice", remote_node, "bob", {}, now));
    h.save(s);
    Approver a;
    // NoAnswer together with the node id gives the warning its wording; the id is shortened to its
    // first eight characters there.
    a.reply = {AnswerResult::Kind::NoAnswer, remote_node, {}};

    const auto r = a.approve(requested("k-00000000000a"));
    // A lost receipt does not turn the exit code into a failure, because the grant is already
    // written by then.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "approved \u2014 granted every surface\n"
              "reach is now ONE-directional: alice can reach bob, not the other way.\n"
              "  to open the reverse: vyn knock send alice --surfaces ALL --send-only\n");
    // The receipt went missing: said, and the answer stands.
    EXPECT_EQ(r.err, "ANSWER_RECEIPT_UNDELIVERED: your answer STANDS and is written \u2014 only the receipt to alice's "
                     "machine did not arrive (eeeeeeee\u2026 gave no answer, so nothing is known). If they knocked "
                     "with --send-receive, their side stays unopened until they knock again\n");

    const auto policy_1 = h.access();
    const auto* acl = acl_of(policy_1, "bob");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->rules.size(), 1u);
    // The rule admits the whole node, not just alice, and an empty surface list in a rule again
    // means every surface. No agent identity is set here, so --admit-node was not needed; the
    // agent in a later test has to pass it.
    EXPECT_EQ(acl->rules[0].subject, acc::Subject::node(remote_node));
    EXPECT_TRUE(acl->rules[0].surfaces.empty());
    EXPECT_EQ(acl->rules[0].provenance, acc::Provenance::KnockApprove);

    const auto knock = h.knocks().knocks.at(0);
    EXPECT_EQ(knock.state, kn::KnockState::Approved);
    // The knock was filed without offering the way back, so the approval opens one direction only.
    EXPECT_EQ(knock.answered, kn::Directionality::OneWay);
    // Set even though the answer came back as NoAnswer.
    EXPECT_TRUE(knock.receipt_ms);
    EXPECT_EQ(a.notices, std::vector<std::string>{"alice: bob approved your knock: approved \u2014 granted every surface"});
    ASSERT_EQ(a.answers.size(), 1u);
    EXPECT_EQ(a.answers[0].node, remote_node);
    EXPECT_EQ(a.answers[0].answerer, "bob");
    EXPECT_TRUE(a.answers[0].granted);
}

// The two knocks address different endpoints, so each approval lands in its own access entry and
// the loop can expect exactly one rule in both.
TEST(KnockApprove, ANarrowedGrantIsMatchedWithoutCaseAndAllNeverWidens) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    s.knocks.push_back(knock_of("k-00000000000a", "alice", this_node, "bob", {"MSG"}, now));
    s.knocks.push_back(knock_of("k-00000000000b", "alice", this_node, "carol", {"MSG"}, now));
    h.save(s);
    Approver a;

    // Typed in lower case, yet printed and stored as MSG: the rule carries the canonical name, as
    // the check on the stored surfaces confirms.
    const auto lower = a.approve(with_surfaces("k-00000000000a", "msg"));
    EXPECT_EQ(lower.code, 0) << lower.err;
    EXPECT_THAT(lower.out, ::testing::StartsWith("approved \u2014 granted MSG\n"));
    // ALL against a knock that named MSG grants MSG, never every surface.
    const auto all = a.approve(with_surfaces("k-00000000000b", "ALL"));
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_THAT(all.out, ::testing::StartsWith("approved \u2014 granted MSG\n"));
    const auto policy = h.access();
    for (std::string_view endpoint : {"bob", "carol"}) {
        const auto* acl = acl_of(policy, endpoint);
        ASSERT_NE(acl, nullptr) << endpoint;
        ASSERT_EQ(acl->rules.size(), 1u) << endpoint;
        // For MSG alone the rule names the sending endpoint, so other endpoints on alice's node
        // gain nothing from it.
        EXPECT_EQ(acl->rules[0].subject, acc::Subject::sender_endpoint("alice"));
        EXPECT_EQ(acl->rules[0].surfaces, std::vector<std::string>{"MSG"});
    }
    // The knocker is on this very node: no answer travels.
    EXPECT_TRUE(a.answers.empty());
}

TEST(KnockApprove, AnAgentGrantsWhatItMayAndTheRestStaysPendingForWhoCanAnswerIt) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    // MSG can be granted to one sender, while WAKE can only be granted to the whole node. That
    // split is what makes a partial approval possible.
    s.knocks.push_back(knock_of("k-00000000000a", "alice", remote_node, "bob", {"MSG", "WAKE"}, now));
    s.knocks.push_back(knock_of("k-00000000000b", "alice", remote_node, "bob", {"WAKE"}, now));
    h.save(s);
    // An agent must confirm a node-wide grant; a person at the machine, as in the full approval
    // above, is not asked.
    h.act_as("bob");
    Approver a;

    const auto partial = a.approve(requested("k-00000000000a"));
    // Success, because MSG was granted even though WAKE was not.
    EXPECT_EQ(partial.code, 0) << partial.err;
    EXPECT_THAT(partial.out, ::testing::StartsWith(
                                 "PARTIALLY approved \u2014 granted MSG; WAKE still pending, which only an approval "
                                 "carrying --admit-node can answer\n"
                                 "  why: this grant admits every endpoint on " +
                                 remote_node + " \u2014 not just the one named. Re-run with --admit-node to confirm "
                                               "you mean that\n"));
    // The knock is not settled while a surface is unanswered, which is what lets the last step of
    // this test approve the same id again.
    EXPECT_EQ(h.knocks().knocks.at(0).state, kn::KnockState::Pending);
    const auto policy_2 = h.access();
    const auto* acl = acl_of(policy_2, "bob");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->rules.size(), 1u);
    EXPECT_EQ(acl->rules[0].subject, acc::Subject::sender_endpoint("alice"));

    // Nothing it may grant: not approved, no reach lines, no notice, and the
    // knocker's node still hears that nothing was granted.
    auto policy = h.access();
    // Changed on the policy as read back, MSG rule included, so the later comparison with `policy`
    // fails if the refused approval adds or removes any rule.
    policy.endpoints_can_grant_nodes = false;
    h.save_access(policy);
    // --admit-node is given and still not enough: the node's policy outranks the flag.
    const auto none = a.approve(with_surfaces("k-00000000000b", "WAKE", true));
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out,
              "not approved \u2014 WAKE stays pending, which only the engine room can answer\n"
              "  why: this node does not let an endpoint admit a whole node on WAKE (posture is open); the engine "
              "room can do it \u2014 `vyn node access ...`\n");
    EXPECT_EQ(h.access(), policy);
    EXPECT_EQ(a.notices.size(), 1u);  // the partial approval's only
    // One answer per approval: the partial one first, then this one, which carries granted as
    // false.
    ASSERT_EQ(a.answers.size(), 2u);
    EXPECT_FALSE(a.answers[1].granted);

    // The same partial knock, approved again with --admit-node once the policy allows it.
    policy.endpoints_can_grant_nodes = true;
    h.save_access(policy);
    // WAKE was the only surface left of MSG and WAKE, so granting it settles the knock.
    const auto rest = a.approve(with_surfaces("k-00000000000a", "WAKE", true));
    EXPECT_EQ(rest.code, 0) << rest.err;
    EXPECT_THAT(rest.out, ::testing::StartsWith("approved \u2014 granted WAKE\n"));
    EXPECT_EQ(h.knocks().knocks.at(0).state, kn::KnockState::Approved);
}

TEST(KnockApprove, ALocalKnockerWhoOfferedTheWayBackGetsItOpened) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    auto k = knock_of("k-00000000000a", "alice", this_node, "bob", {"MSG"}, now);
    // The offer is held in two places, this flag on the knock and the pre-authorisation below, and
    // the test sets both.
    k.mutual = true;
    s.knocks.push_back(k);
    // Keyed by the knock's id, it lets alice's own side be opened to bob once this knock is
    // approved.
    s.pre_auths.push_back({kn::PreAuthKey::Knock, "k-00000000000a", kn::PreAuthSide::OpensOwnSide, "alice", "bob",
                           {"MSG"}, "", false});
    // Another node's pre-authorisation under the same id is not this knock's.
    s.pre_auths.push_back({kn::PreAuthKey::Knock, "k-00000000000a", kn::PreAuthSide::OpensOwnSide, "zed", "bob",
                           {"MSG"}, remote_node, false});
    h.save(s);
    Approver a;

    const auto r = a.approve(requested("k-00000000000a"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "approved \u2014 granted MSG\n"
              "reach is now TWO-way \u2014 they pre-authorized the reverse when they knocked, so bob may reach alice "
              "as well.\n");
    const auto policy = h.access();
    // The way back is a rule on alice's entry that names bob as sender, the mirror image of the
    // one the approval writes for bob.
    const auto* reverse = acl_of(policy, "alice");
    ASSERT_NE(reverse, nullptr);
    ASSERT_EQ(reverse->rules.size(), 1u);
    EXPECT_EQ(reverse->rules[0].subject, acc::Subject::sender_endpoint("bob"));
    // The other record shares the id but belongs to another node, so no entry may appear for zed.
    EXPECT_EQ(acl_of(policy, "zed"), nullptr);
    const auto after = h.knocks();
    // Using a pre-authorisation marks it consumed; the one that was passed over keeps its flag
    // clear and stays in the store.
    EXPECT_TRUE(after.pre_auths[0].consumed);
    EXPECT_FALSE(after.pre_auths[1].consumed);
    EXPECT_EQ(after.knocks[0].answered, kn::Directionality::Mutual);
}

TEST(KnockApprove, TheNoteIsKeptOnlyWhereThereIsAMindForIt) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    s.knocks.push_back(
        kn::knock_new("k-00000000000a", "alice", this_node, this_node, kn::TargetTier::Node, {"MSG"}, false, false, now));
    s.knocks.push_back(kn::knock_new("k-00000000000b", remote_node, remote_node, "bob", kn::TargetTier::Endpoint,
                                     {"MSG"}, false, true, now));
    h.save(s);
    Approver a;
    ApproveRequest node_tier = requested("k-00000000000a");
    // Asking for a note must not decide the approval: in both halves of this test the grant
    // succeeds and only stderr says why the note was not kept.
    node_tier.monic = "careful";
    const auto bare = a.approve(node_tier);
    EXPECT_EQ(bare.code, 0) << bare.err;
    // Compared in full, so the missing mind is the only complaint on this path.
    EXPECT_EQ(bare.err, "MONIC_NO_MIND: this node-tier knock was answered from a bare terminal, which holds no mind "
                        "for the note \u2014 the grant stands\n");

    // This knock names the node itself as its knocker, so there is no endpoint on the far side for
    // the note to be about.
    ApproveRequest humans = requested("k-00000000000b");
    humans.monic = "careful";
    const auto user = a.approve(humans);
    EXPECT_EQ(user.code, 0) << user.err;
    EXPECT_THAT(user.err, HasSubstr("MONIC_NOT_AN_ENDPOINT: this came from a human at " + remote_node));
}

}  // namespace vyn::cli::knock_test
