// `vyn knock list` and `vyn knock deny` in process, over a knock store the
// test writes: which knocks an inbox shows and how, and that a denial changes
// exactly one knock or nothing.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "knock_home.hpp"
#include "vyn/cli/handlers/knock/verbs.hpp"

namespace vyn::cli::knock_test {

using namespace vyn::cli::knockcmd;
using ::testing::HasSubstr;

// Full length, so the list prints it whole as a knocker's name, while the --admit-node hint
// shortens it to eight f's.
const std::string far_node(64, 'f');

TEST(KnockList, AnInboxShowsOnlyItsOwnPendingKnocksInStoreOrder) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    // 90 minutes left, offering the way back.
    auto a = knock_of("k-00000000000a", "alice", far_node, "bob", {"MSG"}, now);
    // 90.5 minutes is shown as 1h: the hours left are cut down, not rounded, which would give 2h.
    a.expires_ms = now + 90 * 60'000 + 30'000;
    a.mutual = true;
    s.knocks.push_back(a);
    // Under an hour left; from the humans at another machine.
    auto b = kn::knock_new("k-00000000000b", far_node, far_node, "bob", kn::TargetTier::Endpoint, {"MSG"}, false,
                           true, now);
    // 20 minutes cuts down to 0h, yet the knock is still listed because it has not expired.
    b.expires_ms = now + 20 * 60'000;
    s.knocks.push_back(b);
    // None of these is bob's to answer.
    s.knocks.push_back(knock_of("k-00000000000c", "carol", far_node, "bob@" + far_node, {"MSG"}, now));
    // Addressed to bob by name, but marked as sent on to the far node, so it is not one for this
    // inbox.
    s.knocks.push_back(kn::knock_mark_sent_to_node(knock_of("k-00000000000d", "bob", "", "bob", {"MSG"}, now), far_node));
    auto expired = knock_of("k-00000000000e", "dan", far_node, "bob", {"MSG"}, now);
    // Still marked pending, so the list has to look at the clock as well as the state.
    expired.expires_ms = now - 1;
    s.knocks.push_back(expired);
    auto denied = knock_of("k-00000000000f", "erin", far_node, "bob", {"MSG"}, now);
    denied.state = kn::KnockState::Denied;
    s.knocks.push_back(denied);
    s.knocks.push_back(kn::knock_new("k-000000000010", "frank", far_node, "node", kn::TargetTier::Node, {"MSG"}, false,
                                     false, now));
    h.save(s);

    // The inbox is named outright because no agent identity is set in this home.
    const auto listed = capture([] { return knock_list_command(std::string("bob"), false); });
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // Compared whole, which proves three things at once: the order is that of the store, each
    // knock gets its own hint, and none of the other five appears.
    EXPECT_EQ(listed.out,
              "waiting for bob:\n"
              "  k-00000000000a  alice wants MSG  (expires in 1h, offers send-receive)\n"
              "      approve: vyn knock approve k-00000000000a --approve-requested\n"
              "  k-00000000000b  " + far_node + " wants MSG  (expires in 0h)\n"
              "      approve: vyn knock approve k-00000000000b --approve-requested\n");

    // A node-tier knock is the engine room's alone.
    const auto room = capture([] { return knock_list_command(std::string("engine-room"), false); });
    EXPECT_THAT(room.out, HasSubstr("  k-000000000010  frank wants MSG  (expires in 23h)\n"));
    // The split works both ways: the engine room's list does not repeat what waits for an
    // endpoint.
    EXPECT_THAT(room.out, ::testing::Not(HasSubstr("k-00000000000a")));
    // Listing wrote nothing: the expired knock is still pending on disk.
    EXPECT_EQ(h.knocks(), s);
}

TEST(KnockList, HintsFollowThePolicyAndHostileTextIsDefused) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    // The knocker's name holds an escape character, a bell and a newline. Each becomes one
    // replacement character in the listing, so the name cannot steer the terminal or start a line
    // of its own that looks like another knock.
    s.knocks.push_back(knock_of("k-00000000000a", "al\x1b]0;x\x07\nice", far_node, "bob", {"MSG", "WAKE"}, now));
    h.save(s);
    auto policy = h.access();
    policy.endpoints_can_grant_nodes = true;
    h.save_access(policy);
    h.act_as("bob");

    // With no name given, the inbox is that of the acting agent, here bob.
    const auto listed = capture([] { return knock_list_command(std::nullopt, false); });
    EXPECT_EQ(listed.code, 0) << listed.err;
    // The hint follows from WAKE, which admits a whole node: an agent needs --admit-node for it,
    // and the policy saved above allows that.
    EXPECT_THAT(listed.out, HasSubstr("  k-00000000000a  al\uFFFD]0;x\uFFFD\uFFFDice wants MSG, WAKE  (expires in 23h)\n"
                                      "      approve: vyn knock approve k-00000000000a --approve-requested "
                                      "--admit-node\n"
                                      "               --admit-node is required here: these surfaces carry no proven "
                                      "sender, so the grant admits EVERY endpoint on ffffffff\u2026\n"));
    policy.endpoints_can_grant_nodes = false;
    h.save_access(policy);
    // Same knock and same caller; only the policy on disk changed, so the hint is worked out
    // afresh for each listing.
    const auto forbidden = capture([] { return knock_list_command(std::nullopt, false); });
    EXPECT_THAT(forbidden.out, HasSubstr("      only the engine room can approve this \u2014 the node policy forbids "
                                         "this endpoint widening to a whole machine\n"));

    // An access store that does not read: the listing still stands, without hints.
    { std::ofstream(store::access_path_in(h.home())) << "{ not json"; }
    const auto blind = capture([] { return knock_list_command(std::nullopt, false); });
    EXPECT_EQ(blind.code, 0);
    EXPECT_THAT(blind.out, HasSubstr("      cannot say what approving this needs: the access store is unreadable "
                                     "(`vyn endpoint access list` will say why)\n"));
}

TEST(KnockList, WhoseInboxAndTheEmptyForms) {
    KnockHome h;
    // A person at the machine has no inbox of their own, so without a name this is an error rather
    // than an empty list.
    const auto which = capture([] { return knock_list_command(std::nullopt, false); });
    EXPECT_EQ(which.code, 1);
    EXPECT_EQ(which.out, "");
    EXPECT_EQ(which.err, "KNOCK_WHICH_INBOX: name whose inbox to read \u2014 `vyn knock list --for <endpoint>`\n");

    const auto none = capture([] { return knock_list_command(std::string("bob"), false); });
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "nothing waiting for bob.\n");
    const auto json = capture([] { return knock_list_command(std::string("bob"), true); });
    EXPECT_EQ(json.code, 0);
    // Still valid JSON when nothing waits, so a program reading it never meets the sentence meant
    // for people.
    EXPECT_EQ(json.out, "[]\n");
}

TEST(KnockDeny, OneAnswerableKnockIsDeniedOnceAndNothingElseMoves) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    s.knocks.push_back(knock_of("k-00000000000a", "alice", far_node, "bob", {"MSG"}, now));
    s.knocks.push_back(knock_of("k-00000000000b", "carol", far_node, "bob", {"MSG"}, now));
    h.save(s);

    const auto first = capture([] { return knock_deny_command("k-00000000000a"); });
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "denied k-00000000000a \u2014 nothing was granted, and they are not told.\n");
    // A copy with one field changed: comparing whole stores shows that carol's knock and all other
    // fields kept their values.
    auto after = s;
    after.knocks[0].state = kn::KnockState::Denied;
    EXPECT_EQ(h.knocks(), after);

    // In turn: a knock already denied, a pending one written in the wrong case, and an id that
    // does not exist. All get the same message, so the reply does not tell them apart.
    for (std::string_view id : {"k-00000000000a", "K-00000000000B", "k-nope"}) {
        const auto again = capture([&] { return knock_deny_command(id); });
        EXPECT_EQ(again.code, 1) << id;
        EXPECT_EQ(again.err, fmt::format("KNOCK_NOT_ANSWERABLE: {} is not a pending, unexpired knock\n", id));
    }
    EXPECT_EQ(h.knocks(), after);
}

TEST(KnockDeny, AnAgentAnswersOnlyItsOwnInbox) {
    KnockHome h;
    const std::uint64_t now = now_ms();
    kn::KnockStore s;
    s.knocks.push_back(knock_of("k-00000000000a", "alice", far_node, "bob", {"MSG"}, now));
    h.save(s);
    h.act_as("mallory");
    const auto refused = capture([] { return knock_deny_command("k-00000000000a"); });
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.starts_with("KNOCK_NOT_YOURS: k-00000000000a is addressed to bob ")) << refused.err;
    EXPECT_EQ(h.knocks(), s);

    // Bob's success on the same knock shows that the refusal above was about the caller and left
    // the knock answerable.
    h.act_as("bob");
    EXPECT_EQ(capture([] { return knock_deny_command("k-00000000000a"); }).code, 0);
}

TEST(KnockDeny, AStoreThatDoesNotReadIsLeftAsItIs) {
    KnockHome h;
    const auto path = store::knocks_path_in(h.home());
    // The file is written directly, without the store's own save, so its directory has to exist
    // first.
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path) << "{\"knocks\": ["; }
    const auto r = capture([] { return knock_deny_command("k-00000000000a"); });
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("KNOCK_DEGRADED: knock inbox at ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nKNOCK_UNCHANGED: nothing was written\n")) << r.err;
    // Byte for byte the same: a denial that cannot read the store must not replace it, or the
    // knocks it still holds would be lost.
    EXPECT_EQ(test_support::read_file(path), "{\"knocks\": [");
}

}  // namespace vyn::cli::knock_test
