// Inbound admission over a home of the test's own: the engine room's gate, the
// reply window, an unreadable access.json, node-wide postures, what each
// admitting tier maps to, and the sender's node compared byte for byte.
#include "vyn/policy/access/admission.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../engineroom/engine_room_support.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/recent_outbound.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::policy::access {
namespace {

// Runs inbound admission against a temporary home that holds a real node key and policy file, and
// compares both the outcome and the text on standard error. The fixture first creates the key and
// an empty policy; tests then replace the policy, change the engine room's state or note outbound
// messages before they ask for admission. That state lives in the home and carries over from one
// call to the next, so the order of steps inside a test matters. The last two tests need no home
// and check the tier text and the engine room verdict directly.
constexpr std::uint64_t t0 = 50'000'000;
// Plays a foreign node. It is a fixed text, while the id of this node comes from the key in the
// test's home.
const std::string remote_node(64, 'b');
const std::optional<std::string> none;

// The two tails are the fixed ends of the engine room's refusal lines; the part before them varies
// with the surface and the sender.
const std::string offline_tail =
    ": no controller is attached, so the engine room answers nothing — attach it with `vyn rc engine-room` at "
    "this machine. The harness is unaffected.\n";
const std::string locked_tail = ": the engine room answers only replies to its own outbound.\n";

class Admission : public ::testing::Test {
  protected:
    // own is derived from the key stored in the home, so a test that sends as own is taken for a
    // local sender.
    void SetUp() override {
        auto key = store::node_key_load_or_create_at(store::node_key_path_in(room.home()));
        ASSERT_TRUE(key);
        own = proto::public_key_hex(key->public_key());
        write_policy([](AccessStore&) {});  // an established, empty policy: no mint line
    }

    // Starts from the default store on each call, so it replaces the whole policy and earlier
    // rules do not survive. A failed save is a fatal failure only inside this helper: ASSERT_TRUE
    // returns from here, not from the calling test.
    void write_policy(const std::function<void(AccessStore&)>& fill) {
        AccessStore store = access_store_default();
        store.version = 2;
        fill(store);
        ASSERT_TRUE(access_store_save_at(store, store::access_path_in(room.home())));
    }
    // Closes the node with the blanket mode alone, so surfaces that are on by default still admit
    // remote senders.
    void close_node() {
        write_policy([](AccessStore& s) { s.node.modes.all = AccessMode::Closed; });
    }

    // The outcome and what it wrote on standard error.
    template <class F>
    std::pair<InboundAdmission, std::string> run(F&& admit) {
        ::testing::internal::CaptureStderr();
        // admit must run between the start of the capture and its end. GoogleTest allows one
        // capture of standard error at a time, so calls to run must not be nested.
        const InboundAdmission outcome = admit();
        return {outcome, ::testing::internal::GetCapturedStderr()};
    }
    // The caller states whether the message is a reply, so a test can try the reply pass without a
    // row in the recent-outbound record. An empty string in the result means that admission wrote
    // nothing.
    std::pair<InboundAdmission, std::string> inbound(std::string_view endpoint, std::string_view node,
                                                     std::string_view surface, bool reply,
                                                     std::optional<std::string> sender = none) {
        return run([&] { return access_admit_inbound(endpoint, node, surface, reply, sender, none); });
    }

    policy::engineroom::testing::EngineRoomHome room;
    // Public key of this node in hex. It is compared byte for byte with the sender's node.
    std::string own;
};

using Outcome = std::pair<InboundAdmission, std::string>;

// The gate stands before the ordinary evaluation and can refuse even though the policy here is
// empty and open. The steps go from offline to online within one home, so they cannot be
// reordered.
TEST_F(Admission, EngineRoomGate) {
    // Offline (provisioned, no controller): replies are refused too.
    room.provision();
    // A local sender is named by its endpoint and "on this node", a remote one by its node id.
    EXPECT_EQ(inbound("engine-room", own, "MSG", true, "alice"),
              Outcome(InboundAdmission::Refused, "ENGINE_ROOM_OFFLINE refusing MSG from alice on this node" + offline_tail));
    EXPECT_EQ(inbound("engine-room", remote_node, "MSG", true),
              Outcome(InboundAdmission::Refused, "ENGINE_ROOM_OFFLINE refusing MSG from " + remote_node + offline_tail));
    // Viewing goes on to the ordinary evaluation even offline.
    EXPECT_EQ(inbound("engine-room", remote_node, "RC_VIEW", false), Outcome(InboundAdmission::Posture, ""));

    // Online: only replies.
    room.runtime(true, "s-1");
    EXPECT_EQ(inbound("engine-room", own, "MSG", true, "alice"), Outcome(InboundAdmission::ReplyToOwnOutbound, ""));
    // Coming from this node does not help: without the reply flag the same message that passed
    // above is refused.
    EXPECT_EQ(inbound("engine-room", own, "MSG", false, "alice"),
              Outcome(InboundAdmission::Refused, "ENGINE_ROOM_INBOUND_LOCKED refusing MSG from alice on this node" + locked_tail));
    // With no sender endpoint given, the line falls back to "a sender on this node".
    EXPECT_EQ(inbound("engine-room", own, "MSG", false),
              Outcome(InboundAdmission::Refused, "ENGINE_ROOM_INBOUND_LOCKED refusing MSG from a sender on this node" + locked_tail));
    EXPECT_EQ(inbound("engine-room", remote_node, "WAKE", false),
              Outcome(InboundAdmission::Refused, "ENGINE_ROOM_INBOUND_LOCKED refusing WAKE from " + remote_node + locked_tail));
    // Attaching passes the gate as viewing does, even in lowercase, and the ordinary evaluation
    // then admits this node.
    EXPECT_EQ(inbound("engine-room", own, "rc_attach", false), Outcome(InboundAdmission::OwnNode, ""));
}

// The gate recognises the engine room by the directory a name leads to, not by spelling alone;
// otherwise a link to that directory would get round the lock.
TEST_F(Admission, EngineRoomByAnotherNameOfItsDirectory) {
    room.runtime(true, "s-1");
    auto dir = policy::engineroom::engine_room_endpoint_dir();
    ASSERT_TRUE(dir);
    // The link sits beside the engine room's directory, where an endpoint called "alias" would
    // have its own.
    std::filesystem::create_directory_symlink(*dir, dir->parent_path() / "alias");
    EXPECT_TRUE(targets_engine_room("alias"));
    EXPECT_FALSE(targets_engine_room("Engine-Room"));  // no such directory here
    // Ending in "engine-room" is not enough for this path to count as the engine room, and neither
    // is an empty name.
    EXPECT_FALSE(targets_engine_room("../qavery/engine-room"));
    EXPECT_FALSE(targets_engine_room(""));
    // The empty policy would admit this message by posture, so the refusal shows that the lock
    // also holds for the alias.
    EXPECT_EQ(inbound("alias", remote_node, "MSG", false).first, InboundAdmission::Refused);
}

// The node is closed so that only the reply pass can admit; with an open node the late message
// would get in by posture. The row is noted at 50,000,000, so a message at 50,900,000 still counts
// as a reply and one at 50,900,001 does not.
TEST_F(Admission, ReplyWindowIsFifteenMinutesInclusive) {
    close_node();
    recent_outbound_note("e", remote_node, t0);
    for (const auto& [now, expected] : std::vector<std::pair<std::uint64_t, InboundAdmission>>{
             {t0 + 900'000, InboundAdmission::ReplyToOwnOutbound}, {t0 + 900'001, InboundAdmission::Refused}}) {
        const bool reply = recent_outbound_is_reply("e", remote_node, now);
        EXPECT_EQ(inbound("e", remote_node, "MSG", reply).first, expected) << now;
    }
    // The row pairs the endpoint with the node, not with a sending endpoint.
    EXPECT_TRUE(recent_outbound_is_reply("e", remote_node, t0));
    EXPECT_FALSE(recent_outbound_is_reply("e", own, t0));
    EXPECT_FALSE(recent_outbound_is_reply("f", remote_node, t0));
}

// When the policy cannot be read, remote senders are refused, while senders on this node are
// admitted with a warning. Replies still pass, because they do not depend on the policy.
TEST_F(Admission, UnreadableStoreRefusesRemoteAndWarnsOnEveryLocal) {
    const auto path = store::access_path_in(room.home());
    std::filesystem::create_directories(path.parent_path());
    // A lone brace is incomplete JSON, so the file exists but cannot be parsed.
    std::ofstream(path) << "{";
    auto [outcome, line] = inbound("e", remote_node, "MSG", false);
    EXPECT_EQ(outcome, InboundAdmission::Refused);
    EXPECT_TRUE(line.starts_with("ACCESS_STORE_DEGRADED refusing MSG to e from " + remote_node +
                                 ": access store unreadable at " + path.string() + ": "))
        << line;
    EXPECT_TRUE(line.ends_with(" — repair or re-mint the store (`vyn endpoint access open e`); replies to this "
                               "endpoint's own outbound still pass\n"))
        << line;
    // Two rounds show that the warning comes with each admission and not just the first one in the
    // process.
    for (int i = 0; i < 2; ++i) {
        auto [local, warning] = inbound("e", own, "MSG", false, "alice");
        EXPECT_EQ(local, InboundAdmission::OwnNode);
        EXPECT_TRUE(warning.starts_with("ACCESS_STORE_DEGRADED_LOCAL admitting MSG to e: access store unreadable at"))
            << warning;
        EXPECT_NE(warning.find("LOCAL TIER ENFORCEMENT SUSPENDED"), std::string::npos);
    }
    EXPECT_EQ(inbound("e", remote_node, "MSG", true), Outcome(InboundAdmission::ReplyToOwnOutbound, ""));
    EXPECT_EQ(std::ifstream(path).get(), '{');  // never rewritten
}

// The node-wide mode governs remote senders; a sender on this node is admitted as OwnNode with
// nothing written.
TEST_F(Admission, ClosedNodeRefusesRemoteButNeverItsOwnNode) {
    close_node();
    EXPECT_EQ(inbound("e", remote_node, "MSG", false),
              Outcome(InboundAdmission::Refused, "ACCESS_REFUSED MSG to e from " + remote_node + " (tier NodeMode)\n"));
    EXPECT_EQ(inbound("e", own, "MSG", false, "alice"), Outcome(InboundAdmission::OwnNode, ""));
    // A case variant of this node's id is another node.
    std::string upper = own;
    // Only the hex letters a to f change. The cast is needed because toupper is undefined for
    // negative char values, and the assertion below stops the test if the id holds no letter.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, own);
    EXPECT_EQ(inbound("e", upper, "MSG", false).first, InboundAdmission::Refused);
    // A surface that is open by default passes the blanket mode.
    EXPECT_EQ(inbound("e", remote_node, "WEB", false).first, InboundAdmission::Posture);
}

// Builds one policy in which each sender meets a different tier, so the outcome shows which tier
// decided.
TEST_F(Admission, AdmittingTiersMapToTheirOutcome) {
    const std::string member(64, 'c');
    store::SubnetRecord lab;
    lab.name = "lab";
    lab.seed_hex = std::string(40, '1');
    lab.created = "1";
    ASSERT_TRUE(store::subnet_store_write(store::SubnetStore{{lab}}, store::subnet_path_in(room.home())));
    // member joins the roster of "lab" and remote_node does not, which is what the two lookups
    // below tell apart.
    ASSERT_TRUE(store::roster_store_update_at(store::roster_path_in(room.home()), [&](store::RosterStore& r) {
        store::roster_upsert(r, "lab", member, "", "", std::nullopt, "1", 1);
        return true;
    }));
    EXPECT_EQ(load_subnets_shared_with_node(member), std::vector<std::string>{"lab"});
    EXPECT_TRUE(load_subnets_shared_with_node(remote_node).empty());

    write_policy([&](AccessStore& s) {
        // The reference points into the store being filled, so the edits below are part of what
        // write_policy saves.
        EndpointAcl& acl = access_endpoint_acl_mut(s, "e");
        // With the endpoint closed, remote senders get in only through a rule.
        acl.modes.all = AccessMode::Closed;
        // Neither a decision nor surfaces are set here: a rule's defaults are to allow and to
        // cover every surface.
        AccessRule named;
        named.subject = Subject::node(remote_node);
        AccessRule subnet;
        subnet.subject = Subject::subnet_wildcard("lab");
        AccessRule denied;
        denied.subject = Subject::sender_endpoint("mallory");
        denied.decision = RuleDecision::Deny;
        acl.rules = {named, subnet, denied};
    });
    EXPECT_EQ(inbound("e", remote_node, "MSG", false), Outcome(InboundAdmission::NamedRule, ""));
    EXPECT_EQ(inbound("e", member, "MSG", false), Outcome(InboundAdmission::SubnetRule, ""));
    // "other" has no entry of its own, so the closed mode of "e" does not touch it and the open
    // node posture decides.
    EXPECT_EQ(inbound("other", std::string(64, 'd'), "MSG", false), Outcome(InboundAdmission::Posture, ""));
    // An endpoint rule that denies the sender outranks the usual admission of this node.
    EXPECT_EQ(inbound("e", own, "MSG", false, "mallory"),
              Outcome(InboundAdmission::Refused, "ACCESS_REFUSED MSG to e from " + own +
                                                     " (tier EndpointRule(SenderEndpoint { id: \"mallory\" }))\n"));
    // This node id matches no rule, so the decision falls to the closed mode of the endpoint, and
    // the line names that tier.
    EXPECT_EQ(inbound("e", std::string(64, 'd'), "MSG", false),
              Outcome(InboundAdmission::Refused,
                      "ACCESS_REFUSED MSG to e from " + std::string(64, 'd') + " (tier EndpointMode)\n"));
}

// An admitted message leaves a row pairing its sender with this node, and that row later lets
// answers through. A refused message must leave none, or a denied sender could open a reply window
// for itself.
TEST_F(Admission, LocalMessagesNoteTheirSenderOnlyWhenAdmitted) {
    write_policy([](AccessStore& s) {
        AccessRule denied;
        denied.subject = Subject::sender_endpoint("mallory");
        denied.decision = RuleDecision::Deny;
        access_endpoint_acl_mut(s, "e").rules = {denied};
    });
    EXPECT_EQ(run([] { return access_admit_message_at("e", "MSG", "mallory", t0); }).first, InboundAdmission::Refused);
    EXPECT_FALSE(recent_outbound_is_reply("mallory", own, t0));
    // alice matches no deny rule, so the message is admitted and the row checked on the next line
    // is written.
    EXPECT_EQ(run([] { return access_admit_message_at("e", "MSG", "alice", t0); }).first, InboundAdmission::OwnNode);
    EXPECT_TRUE(recent_outbound_is_reply("alice", own, t0));
    // e answered by mallory after e wrote to this node: the reply pass overrides the deny rule.
    EXPECT_EQ(run([] { return access_admit_message_at("mallory", "MSG", "e", t0); }).first, InboundAdmission::OwnNode);
    // The deny rule is still in force, but the previous message noted "e" and this node at t0, so
    // one millisecond later this counts as a reply. The row holds no receiving endpoint, so it
    // would pass other senders on this node as well.
    EXPECT_EQ(run([] { return access_admit_message_at("e", "MSG", "mallory", t0 + 1); }).first,
              InboundAdmission::ReplyToOwnOutbound);
}

// These texts end up in the ACCESS_REFUSED lines, so a change here changes what operators read
// there.
TEST(AccessTierDebug, FormsOfEachTier) {
    // A tier without a subject prints as its bare name, and one with a subject nests it in
    // parentheses. Quotes inside an id are escaped, so a"b cannot end the quoted text early.
    const std::vector<std::pair<AccessTier, std::string>> table = {
        {{AccessTier::Kind::NodeMode, std::nullopt}, "NodeMode"},
        {{AccessTier::Kind::CapturedSubnetMode, std::nullopt}, "CapturedSubnetMode"},
        {{AccessTier::Kind::EndpointRule, Subject::node("abc")}, "EndpointRule(Node { node: \"abc\" })"},
        {{AccessTier::Kind::NodeScopeRule, Subject::sender_endpoint("x")},
         "NodeScopeRule(SenderEndpoint { id: \"x\" })"},
        {{AccessTier::Kind::NodeScopeRule, Subject::subnet_wildcard("lab")},
         "NodeScopeRule(SubnetWildcard { subnet: \"lab\" })"},
        {{AccessTier::Kind::EndpointRule, Subject::sender_endpoint("a\"b")},
         "EndpointRule(SenderEndpoint { id: \"a\\\"b\" })"},
    };
    for (const auto& [tier, text] : table) EXPECT_EQ(access_tier_debug(tier), text);
}

// The arguments are offline, surface and reply. Viewing and attaching are open before the reply
// flag matters, and being offline is tested before it too: a MSG reply gives Offline when offline
// and Open when online.
TEST(EngineRoomVerdict, ViewingIsOpenOfflineRefusesAllOnlineOnlyReplies) {
    using V = EngineRoomInboundVerdict;
    EXPECT_EQ(engine_room_inbound_verdict(true, "RC_VIEW", false), V::Open);
    EXPECT_EQ(engine_room_inbound_verdict(true, "RC_ATTACH", false), V::Open);
    EXPECT_EQ(engine_room_inbound_verdict(true, "MSG", true), V::Offline);
    EXPECT_EQ(engine_room_inbound_verdict(false, "MSG", true), V::Open);
    EXPECT_EQ(engine_room_inbound_verdict(false, "MSG", false), V::Locked);
}

}  // namespace
}  // namespace vyn::policy::access
