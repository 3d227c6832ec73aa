// `vyn knock send` in process, with the other node's answer played by the
// test: what each outcome prints, what this machine's store keeps, and that
// the hour's budget is spent only by knocks that stand.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "knock_home.hpp"
#include "vyn/cli/handlers/knock/send_redeem.hpp"
#include "vyn/policy/knock/knock_codes.hpp"

namespace vyn::cli::knock_test {

using namespace vyn::cli::knockcmd;
using ::testing::HasSubstr;
namespace ws = cli::wansend;

const std::string self_node(64, 'a');
// The letter changes after the eighth character, so a message that shortens the id shows exactly
// the b's and none of the c's.
const std::string peer_node = "bbbbbbbb" + std::string(56, 'c');

class Sender {
  public:
    Sender() {
        env.local_node_id = [] { return self_node; };
        // The callback captures this and reads reply at call time, so a case can change the answer
        // between sends. A copied Sender would still log into the original's sent list.
        env.knock_send = [this](const ws::KnockSendFields& fields) {
            sent.push_back(fields);
            return reply;
        };
    }
    Captured send(std::string target, std::optional<std::string> surfaces = std::nullopt, bool mutual = false,
                  std::optional<std::string> for_endpoint = std::nullopt) {
        return capture([&] {
            // The command's aggregate takes the endpoint before the mutual flag, the reverse of
            // this helper's parameter order. The strings are moved out, so the lambda is good for
            // one run.
            return knock_send_command({std::move(target), std::move(surfaces), std::move(for_endpoint), mutual}, env);
        });
    }

    KnockWanEnv env;
    std::vector<ws::KnockSendFields> sent;
    // NotFound is the default, so a knock in these cases succeeds only if the target is perched
    // here or the case sets a kinder answer.
    ws::KnockSendOutcome reply{ws::KnockSendOutcome::Kind::NotFound, {}, {}};
};

// The reply stays NotFound throughout, yet both knocks succeed because bob is perched in this
// home.
TEST(KnockSend, ALocalTargetIsRecordedHereAndARepeatReplacesIt) {
    KnockHome h;
    h.perch("bob");
    h.act_as("alice");
    Sender s;
    auto first = s.send("bob");
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out,
              "knocked on bob\n"
              "  asking for: MSG\n"
              "  as: alice\n"
              "  expires in 24 hours if unanswered\n"
              "Recorded locally \u2014 bob is an endpoint on this machine, so it is waiting in the inbox here. Nothing "
              "notifies them, so they may need asking.\n");
    // The transport is asked even for a local target, and its fields carry the default surface
    // already filled in as MSG.
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].knocker, "alice");
    EXPECT_EQ(s.sent[0].surfaces, std::vector<std::string>{"MSG"});
    EXPECT_THAT(s.sent[0].id, ::testing::MatchesRegex("k-[0-9a-f]{12}"));

    // The surface list is split at the comma, trimmed and upper-cased: "msg, Wake" becomes MSG and
    // WAKE.
    auto again = s.send("bob", std::string("msg, Wake"), true);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_THAT(again.out, ::testing::StartsWith("updated your pending knock to bob (one knock stands per pair)\n"
                                                 "  asking for: MSG, WAKE\n"));
    EXPECT_THAT(again.out, HasSubstr("\n  --send-receive: if they approve, your side opens to them too\n"));
    const auto store = h.knocks();
    ASSERT_EQ(store.knocks.size(), 1u);
    const auto& k = store.knocks[0];
    // The replacement takes the second send's id; the first id no longer stands in the store.
    EXPECT_EQ(k.id, s.sent[1].id);
    EXPECT_EQ(k.knocker_node, self_node);
    EXPECT_TRUE(k.outbound);
    EXPECT_FALSE(k.target_node);
    EXPECT_TRUE(k.mutual);
    EXPECT_EQ(k.surfaces, (std::vector<std::string>{"MSG", "WAKE"}));
    // 24 h x 3,600 s x 1,000 = 86,400,000 ms, the same span the printed text promises.
    EXPECT_EQ(k.expires_ms - k.created_ms, 86'400'000u);
    // The first knock was not mutual and left no pre-authorization, so the one found here belongs
    // to the repeat. It shares the knock's id, which ties the two records together.
    ASSERT_EQ(store.pre_auths.size(), 1u);
    EXPECT_EQ(store.pre_auths[0].key_id, k.id);
    EXPECT_EQ(store.pre_auths[0].owner, "alice");
    EXPECT_EQ(store.pre_auths[0].subject, "bob");
    // A local target has no remote node to answer, so this field is empty, just as target_node is
    // unset on the knock.
    EXPECT_EQ(store.pre_auths[0].answerer_node, "");
    // Arrivals count sends, not standing knocks: the repeat replaced the record but still used a
    // second unit of the hour's budget.
    EXPECT_EQ(store.arrivals.size(), 2u);
}

TEST(KnockSend, TheHumansKnockUnderTheNodeIdAndTheOwnNodeAnswerIsLocal) {
    KnockHome h;
    Sender s;
    // With no act_as call the caller is a person, so the knocker is the node id itself and as_user
    // is set.
    s.reply = {ws::KnockSendOutcome::Kind::Local, {}, {}};
    // The registry places carol on this node, though no endpoint of that name is here.
    auto r = s.send("carol@" + self_node.substr(0, 8), std::string(" all "));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(fmt::format("  asking for: every surface\n  as: {}\n      = the humans on this machine "
                                             "(not its agents)\n",
                                             self_node)));
    const auto store = h.knocks();
    ASSERT_EQ(store.knocks.size(), 1u);
    EXPECT_EQ(store.knocks[0].target, "carol");  // filed where carol's inbox finds it
    EXPECT_TRUE(store.knocks[0].as_user);
    EXPECT_EQ(store.knocks[0].knocker, self_node);
    // The word "all" is trimmed and stored as an empty list, so an empty list means every surface,
    // not none.
    EXPECT_TRUE(store.knocks[0].surfaces.empty());
    EXPECT_TRUE(s.sent[0].as_user);
}

TEST(KnockSend, ATargetFoundNowhereWritesNothing) {
    KnockHome h;
    Sender s;
    auto r = s.send("ghost", std::string("MSG"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("KNOCK_NOTFOUND: ghost is not an endpoint on this machine"));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
    // Comparing with an empty store covers arrivals too: a target that is not found costs nothing
    // from the budget.
    EXPECT_EQ(h.knocks(), kn::KnockStore{});
}

TEST(KnockSend, AQueuedKnockKeepsASentCopyAndEveryOtherAnswerWritesNothing) {
    KnockHome h;
    h.act_as("alice");
    Sender s;
    using K = ws::KnockSendOutcome::Kind;
    // Each row pairs an outcome with its full stderr text. The Ambiguous row puts an escape byte
    // in the detail and expects U+FFFD in its place, so text from the lookup cannot steer the
    // terminal.
    const std::vector<std::pair<ws::KnockSendOutcome, std::string>> refused{
        {{K::RateLimited, peer_node, {}},
         "KNOCK_RATE_LIMITED: bbbbbbbb\u2026 is refusing knocks from this machine right now \u2014 nothing was "
         "recorded there. Try again later\n"},
        {{K::Degraded, peer_node, {}},
         "KNOCK_REMOTE_DEGRADED: bbbbbbbb\u2026's knock inbox could not be read or written \u2014 nothing was "
         "recorded there\n"},
        {{K::NoVerdict, peer_node, {}},
         "KNOCK_UNCONFIRMED: bbbbbbbb\u2026 gave no answer \u2014 it may be running a version that does not "
         "understand knocks, or it refused. Nothing is confirmed recorded\n"},
        {{K::TimedOut, peer_node, {}},
         "KNOCK_PEER_SILENT: bbbbbbbb\u2026 accepted the knock and then answered nothing within the reply budget "
         "\u2014 it may be wedged or overloaded rather than old or refusing. Nothing is confirmed recorded\n"},
        {{K::Ambiguous, {}, "several nodes hold 'bob'\x1b[2J"}, "KNOCK_AMBIGUOUS: several nodes hold 'bob'\uFFFD[2J\n"},
        {{K::Excluded, {}, {}},
         "KNOCK_EXCLUDED:bob \u2014 this node holds evidence of bob, but your own visibility settings exclude it "
         "here; nothing is missing at the far end, and nothing was recorded\n"},
        {{K::Failed, {}, "daemon did not come up"}, "KNOCK_FAILED: daemon did not come up\n"},
    };
    for (const auto& [reply, err] : refused) {
        s.reply = reply;
        // The knock is mutual so that a pre-authorization written too early would show up in the
        // store check after the loop.
        auto r = s.send("bob", std::nullopt, true);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    // One check after all seven refusals is enough, because a write by any of them would still be
    // there.
    EXPECT_EQ(h.knocks(), kn::KnockStore{});

    s.reply = {K::Queued, peer_node, {}};
    auto r = s.send("bob@lab", std::nullopt, true);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "knocked on bob@lab at bbbbbbbb\u2026\n"
              "  asking for: MSG\n"
              "  as: alice\n"
              "  --send-receive: if they approve, your side opens to them too \u2014 their node sends the answer back "
              "and your daemon writes it. If their machine never answers, nothing opens and nothing closes\n"
              "It is waiting in their inbox on bbbbbbbb\u2026 \u2014 nothing notifies them, so they may need asking.\n");
    const auto store = h.knocks();
    ASSERT_EQ(store.knocks.size(), 1u);
    // A remote target is kept as typed, while the full node id goes to target_node. Compare the
    // Local answer above, where the node part is dropped and only carol is filed.
    EXPECT_EQ(store.knocks[0].target, "bob@lab");
    EXPECT_EQ(store.knocks[0].target_node, peer_node);
    ASSERT_EQ(store.pre_auths.size(), 1u);
    EXPECT_EQ(store.pre_auths[0].answerer_node, peer_node);
    // Seven refused sends and one queued one leave a single arrival.
    EXPECT_EQ(store.arrivals.size(), 1u);
}

TEST(KnockSend, TheEleventhKnockInAnHourIsRefusedBeforeAnythingIsSent) {
    KnockHome h;
    h.perch("bob");
    kn::KnockStore full;
    const std::uint64_t now = now_ms();
    // Ten arrivals one second old put the store exactly at the limit and well inside the hour,
    // however slowly the test runs. bob is perched, so the refusal cannot come from a missing
    // target.
    for (int i = 0; i < 10; ++i)
        full.arrivals.push_back({self_node, now - 1'000});
    h.save(full);
    Sender s;
    auto r = s.send("bob");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "KNOCK_RATE_LIMITED: too many knocks from this machine in the last hour (limit 10). Nothing was sent; "
              "try again later\n");
    EXPECT_TRUE(s.sent.empty());
    // The refused knock is not added as an eleventh arrival, so retrying does not prolong the
    // wait.
    EXPECT_EQ(h.knocks(), full);
}

TEST(KnockSend, WhoMayBeStampedAsTheKnocker) {
    KnockHome h;
    h.perch("bob");
    h.perch("carol");
    Sender s;
    // A path-like name gets the ordinary no-such-endpoint answer.
    auto missing = s.send("bob", std::nullopt, false, std::string("../x"));
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err,
              "KNOCK_NO_SUCH_ENDPOINT: ../x is not an endpoint on this machine \u2014 `--for` knocks on behalf of a "
              "LOCAL endpoint\n");
    // A person may knock for any local endpoint; an agent only as itself.
    auto person = s.send("bob", std::nullopt, false, std::string("carol"));
    EXPECT_EQ(person.code, 0) << person.err;
    EXPECT_THAT(person.out, HasSubstr("  as: carol\n"));
    h.act_as("alice");
    auto other = s.send("bob", std::nullopt, false, std::string("carol"));
    EXPECT_EQ(other.code, 1);
    EXPECT_THAT(other.err, ::testing::StartsWith("KNOCK_FOR_NOT_YOURS: "));
    auto own = s.send("bob", std::nullopt, false, std::string("alice"));
    EXPECT_EQ(own.code, 0) << own.err;
    // Of the four attempts only the person's knock for carol and alice's own reached the
    // transport; the other two were stopped before it.
    EXPECT_EQ(s.sent.size(), 2u);
}

TEST(KnockSend, WhetherATargetIsAnEndpointOfThisMachine) {
    KnockHome h;
    h.perch("bob");
    // Both halves of an address count: bob is perched here, but bob at peer_node is still not
    // local, and an unqualified carol fails because no such endpoint exists.
    const std::vector<std::pair<std::string, bool>> cases{
        {"bob", true},
        {"bob@" + self_node, true},
        {"bob@" + peer_node, false},
        {"carol", false},
        {"bob@", false},  // no qualified address: looked up whole
    };
    for (const auto& [target, local] : cases)
        EXPECT_EQ(knock_target_is_local(target, self_node), local) << target;
}

}  // namespace vyn::cli::knock_test
