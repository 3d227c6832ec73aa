// The seal verbs against a scripted broker: what reaches the ceremony, how each
// reply becomes the verb's output and exit code, what a shortform mint records,
// the refusals that stop before the daemon is asked, and the sealed send on
// the send path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sealverb/seal_fake_broker.hpp"
#include "vyn/cli/sealverb/seal_verbs.hpp"
#include "vyn/cli/send/send.hpp"
#include "vyn/cli/send/services.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::sealverb::seal_verbs_test {
namespace {

using Answer = test_support::seal_fake::SealFakeBroker::Answer;
using test_support::seal_fake::SealFakeBroker;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace reg = net::registry;

// Most tests here run a seal verb against a SealWorld whose services are lambdas over the
// SealVerbs fixture, while the connection to the broker is a real one to a SealFakeBroker on a
// temporary socket. A test sets the fixture's members, calls the verb and then checks four traces:
// the two output sinks, the exit code or error, the requests the broker stored and the dispatch
// results on disk. Counters for connections, autostarts, anchor look-ups and key creation prove
// how early a refusal stopped. The first two tests need none of this and call the resolution and
// reply functions directly. The last one puts the sealed send inside the ordinary send services.
const std::string own_node = "abcdef01" + std::string(56, '5');
// Eight telling characters and 56 filler ones make a 64-character id. The first eight serve as the
// short id elsewhere, as in "bob@12345678" and the "abcdef01" enrollment record.
const std::string other_node = "12345678" + std::string(56, '6');

reg::Instance instance_on(const std::string& node) {
    reg::Instance i;
    i.node = node;
    return i;
}

// An authenticator that answers as told and counts what it was asked.
struct ScriptedAuthenticator final : authseam::SealAuthenticator {
    // Both answers are successes by default, so an enrollment gets through unless a test changes
    // them.
    std::expected<std::string, std::string> probed = std::string("hello-kcm-rs256");
    std::expected<authseam::HelloPublicKey, std::string> key =
        authseam::HelloPublicKey{"30820122", "hello-kcm-rs256"};
    // Only get_or_create_key() raises this, which lets a test prove that a refusal came before a
    // key was made.
    int key_calls = 0;
    std::expected<std::string, std::string> probe() override { return probed; }
    std::expected<authseam::HelloPublicKey, std::string> get_or_create_key() override {
        ++key_calls;
        return key;
    }
    std::expected<std::string, std::string> sign(std::string_view) override {
        // An error rather than a dummy signature, so a verb that tried to sign would get a failure
        // back.
        return std::unexpected(std::string("unused"));
    }
};

class SealVerbs : public ::testing::Test {
  protected:
    void SetUp() override {
        // alice and bob share "lab"; alice alone is in "zoo"; carol only in "far".
        snapshot_["lab"].by_id["alice"] = {instance_on(own_node)};
        snapshot_["lab"].by_id["bob"] = {instance_on(other_node)};
        snapshot_["zoo"].by_id["alice"] = {instance_on(own_node)};
        snapshot_["far"].by_id["carol"] = {instance_on(other_node)};
        // Only alice has an anchor; any other id gets nullopt from anchor_subnet, which is how the
        // "nobody" case arises.
        anchors_["alice"] = "lab";
    }

    // Broker and client both take the path from here, so only one SealFakeBroker at a time can use
    // it; a second one needs a path of its own.
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    // Most services capture the fixture and read its members when called, so a change to stdin_ or
    // session_ after this call still takes effect. The authenticator is the exception: its pointer
    // is copied now. The result points into the fixture and must not outlive it.
    SealWorld world() {
        SealWorld w;
        w.endpoint_root = home_.path / "endpoints";
        w.read_stdin = [this] { return stdin_; };
        w.resolve_session_endpoint = [this] { return session_; };
        w.roster_snapshot = [this] { return snapshot_; };
        w.anchor_subnet = [this](std::string_view id) -> std::optional<std::string> {
            // Logged before the look-up, so an id without an anchor leaves a trace too.
            anchor_asks_.emplace_back(id);
            if (auto it = anchors_.find(std::string(id)); it != anchors_.end()) return it->second;
            return std::nullopt;
        };
        w.autostart = [this]() -> std::expected<void, std::string> {
            // Counted before the scripted error is returned, so a failed start is still an
            // attempt.
            ++autostarts_;
            if (autostart_error_) return std::unexpected(*autostart_error_);
            return {};
        };
        w.broker_connect = [this]() -> std::expected<wire::BrokerClient, std::string> {
            // A real connection attempt: with no fake broker listening on the path it fails, and
            // that is how a test plays a missing daemon.
            auto client = wire::broker_connect(socket(), 0);
            if (!client) return std::unexpected(client.error().text());
            return std::move(*client);
        };
        // A constant clock, so the recorded results can be compared whole, with 4242 as their
        // time.
        w.now_ms = [] { return std::uint64_t{4242}; };
        w.node_id = [this] { return node_id_; };
        w.enroll_store = [this] { return enrollments_; };
        w.authenticator = authenticator_;
        w.out = &out_;
        w.err = &err_;
        return w;
    }

    std::vector<store::DispatchResult> results(const std::string& id) const {
        // Reads back from disk under the same endpoint_root that world() hands to the verbs.
        return store::dispatch_results_read(home_.path / "endpoints" / id);
    }

    test_support::TempDir home_;
    test_support::TempDir runtime_;
    reg::RosterSnapshot snapshot_;
    std::map<std::string, std::string> anchors_;
    std::vector<std::string> anchor_asks_;
    // Padded on both sides on purpose: the broker has to receive "the decision" without the spaces
    // and the newline.
    std::string stdin_ = "  the decision\n";
    std::optional<std::string> session_;
    std::optional<std::string> autostart_error_;
    int autostarts_ = 0;
    std::optional<std::string> node_id_ = own_node;
    store::EnrollStore enrollments_;
    std::shared_ptr<ScriptedAuthenticator> authenticator_ = std::make_shared<ScriptedAuthenticator>();
    proto::StringSink out_;
    proto::StringSink err_;
};

// The order under test is the explicit subnet, then the anchor, then the first shared name. The
// destination decides which checks apply, so each row gives it explicitly.
TEST(SealSubnetResolution, TheFirstRuleThatAppliesBinds) {
    using Set = std::set<std::string>;
    struct Case {
        const char* name;
        std::optional<std::string> explicit_subnet, anchor;
        Set actor;
        // Absent means a plain mint, which has no destination; that differs from a destination
        // whose set of subnets shares nothing with the actor's.
        std::optional<Set> destination;
        std::expected<std::string, SealSubnetError> want;
    };
    // In the "anchor not shared" row the actor is in abc, lab and mid and the destination in abc
    // and mid. The anchor lab drops out, abc and mid remain, and abc comes first in name order. In
    // the "gone" row the actor's set is empty and the anchor is still returned, because a mint
    // does not check it.
    const std::vector<Case> cases = {
        {"explicit member, not checked against the destination",
         "zoo",
         "lab",
         {"lab", "zoo"},
         Set{"lab"},
         "zoo"},
        {"explicit non-member",
         "far",
         "lab",
         {"lab"},
         std::nullopt,
         std::unexpected(SealSubnetError(NotMinterMember{"far"}))},
        {"anchor shared with the destination wins over a smaller name",
         {},
         "zoo",
         {"abc", "zoo"},
         Set{"abc", "zoo"},
         "zoo"},
        {"anchor not shared: first shared name", {}, "lab", {"abc", "lab", "mid"}, Set{"mid", "abc"}, "abc"},
        {"nothing shared", {}, "lab", {"lab"}, Set{"far"}, std::unexpected(SealSubnetError(NoShared{}))},
        {"mint: the anchor, unchecked", {}, "gone", {}, std::nullopt, "gone"},
        {"mint without an anchor",
         {},
         {},
         {"lab"},
         std::nullopt,
         std::unexpected(SealSubnetError(NoAnchor{}))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_seal_subnet(c.explicit_subnet, c.anchor, c.actor, c.destination), c.want) << c.name;
    EXPECT_EQ(seal_subnet_error_text(NotMinterMember{"far"}),
              "SEAL_SUBNET_NOT_MINTER_MEMBER:far: the minter endpoint is not a member of that subnet, so no "
              "ceremony "
              "code could ever verify in it");
}

// The expected triple is the text for standard output, the exit code and the text for standard
// error.
TEST(SealReplyOutcome, MintAndEnrollReadTheirReplies) {
    using R = wire::SealCeremonyReply;
    // An admitted mint drops the detail, here "ignored", so that nothing but the token can reach
    // the output.
    EXPECT_EQ(seal_mint_reply_outcome(R{"admitted", "ignored", "k3m9x2"}), (VerbOutcome{"k3m9x2", 0, ""}));
    EXPECT_EQ(
        seal_mint_reply_outcome(R{"admitted", "", std::nullopt}),
        (VerbOutcome{"", 1,
                     "SEAL_MINT_NO_TOKEN: the ceremony admitted but the reply carried no token — nothing "
                     "citable was returned"}));
    // Exact and case-sensitive: "Admitted" is a refusal like any other word.
    EXPECT_EQ(seal_mint_reply_outcome(R{"Admitted", "", "tok"}), (VerbOutcome{"", 1, "SEAL_MINT_ADMITTED"}));
    // A detail takes the place of the code; only an empty one makes the verb build a code from the
    // outcome word, as "cancelled" becomes SEAL_ENROLL_CANCELLED below.
    EXPECT_EQ(seal_mint_reply_outcome(R{"throttled", "wait 30s", std::nullopt}),
              (VerbOutcome{"", 1, "wait 30s"}));
    // Enrollment turns this round: the token "tok" is dropped, a missing one is no error, and the
    // detail is what gets printed.
    EXPECT_EQ(seal_enroll_reply_outcome(R{"admitted", "", "tok"}), (VerbOutcome{"", 0, ""}));
    EXPECT_EQ(seal_enroll_reply_outcome(R{"admitted", "enrolled abcdef01", std::nullopt}),
              (VerbOutcome{"enrolled abcdef01", 0, ""}));
    EXPECT_EQ(seal_enroll_reply_outcome(R{"cancelled", "", std::nullopt}),
              (VerbOutcome{"", 1, "SEAL_ENROLL_CANCELLED"}));
}

TEST_F(SealVerbs, AnAdmittedMintPrintsTheTokenAloneAndTheCeremonyGetsTheTrimmedText) {
    SealFakeBroker broker(socket(), Answer::admitted("k3m9x2pq7d"));
    EXPECT_EQ(seal_mint_command(std::string("alice"), std::nullopt, true, world()), 0);
    EXPECT_EQ(out_.str(), "k3m9x2pq7d\n");
    EXPECT_EQ(err_.str(), "");
    ASSERT_EQ(broker.ceremonies().size(), 1u);
    const auto req = broker.ceremonies().front();
    EXPECT_EQ(req.endpoint, "alice");
    // No subnet was passed, so this is alice's anchor, although she is a member of "zoo" as well.
    EXPECT_EQ(req.subnet, "lab");
    // A plain mint is addressed to nobody; only a sealed send fills this in.
    EXPECT_EQ(req.destination, std::nullopt);
    EXPECT_EQ(broker.first_content(), "the decision");
    EXPECT_THAT(results("alice"), ElementsAre(store::DispatchResult{
                                      "alice", std::nullopt, store::DispatchStatus::seal_minted(), 4242}));
}

// Standard error and the record differ on purpose: the user reads the detail or a built code,
// while the record keeps the bare outcome word of the reply. A broker error carries no such word,
// so a code is recorded in its place.
TEST_F(SealVerbs, RefusedRepliesExitOneAndAShortformMintRecordsTheOutcomeWord) {
    struct Case {
        const char* name;
        Answer answer;
        std::string err;
        std::string recorded;
    };
    const std::vector<Case> cases = {
        {"admitted without a token", Answer::of("admitted", ""),
         "SEAL_MINT_NO_TOKEN: the ceremony admitted but the reply carried no token — nothing citable was "
         "returned\n",
         "admitted"},
        {"locked, no detail", Answer::of("locked", ""), "SEAL_MINT_LOCKED\n", "locked"},
        {"refused with a detail", Answer::of("refused", "SEAL_CODE_WRONG: try again"),
         "SEAL_CODE_WRONG: try again\n", "refused"},
        {"the broker predates the verb",
         Answer::broker_error("seal-ceremony not available: the seal ceremony is not part of this broker"),
         "this node's daemon does not know how to run a seal ceremony (seal-ceremony not available: the seal "
         "ceremony is not part of this broker) — it predates the ceremony verb. Restart the daemon onto the "
         "current "
         "build: `vyn node stop`, then `vyn node start` (an operator stop is lifted only by an explicit "
         "start).\n",
         "SEAL_CEREMONY_UNREACHABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one record, so those of the case before must go first.
        std::filesystem::remove_all(home_.path / "endpoints");
        out_ = {};
        err_ = {};
        {
            // Lives for one case only: its destructor stops the listener before the next case
            // binds the same path with another answer.
            SealFakeBroker broker(socket(), c.answer);
            EXPECT_EQ(seal_mint_command(std::string("alice"), std::nullopt, true, world()), 1);
        }
        // A refused mint leaves standard output empty, so a script that captures it cannot take an
        // error text for a token.
        EXPECT_EQ(out_.str(), "");
        EXPECT_EQ(err_.str(), c.err);
        EXPECT_THAT(results("alice"),
                    ElementsAre(store::DispatchResult{
                        "alice", std::nullopt, store::DispatchStatus::seal_refused(c.recorded), 4242}));
    }
}

// One broker that would admit anything stays up through all the cases, so the zero count at the
// end covers every one of them.
TEST_F(SealVerbs, RefusalsBeforeTheDaemonNeverReachTheBroker) {
    SealFakeBroker broker(socket(), Answer::admitted("k3m9x2pq7d"));
    struct Case {
        const char* name;
        std::string stdin_text;
        std::optional<std::string> minter, subnet;
        std::string err;
        std::vector<store::DispatchResult> recorded;
    };
    // Builds the single record expected under alice; the code is stored without the explanation
    // that the user sees.
    const auto refused = [](const char* code) {
        return std::vector{
            store::DispatchResult{"alice", std::nullopt, store::DispatchStatus::seal_refused(code), 4242}};
    };
    // Only the refused --subnet leaves a record under alice. With no minter given, the session is
    // asked and session_ is unset, so there is no endpoint to record under. "nobody" has no entry
    // in anchors_, and without --subnet there is nothing else to bind to.
    const std::vector<Case> cases = {
        {"white space only",
         " \n\t ",
         "alice",
         {},
         "SEAL_MINT_NO_CONTENT: seal mint takes the text to seal on stdin — nothing to seal\n",
         {}},
        {"no minter",
         "x",
         std::nullopt,
         {},
         "NO_SELF: seal mint needs a minter endpoint (--minter <id> or $QAV_SESSION_ID)\n",
         {}},
        {"not a member of --subnet", "x", "alice", "far",
         "SEAL_SUBNET_NOT_MINTER_MEMBER:far: the minter endpoint is not a member of that subnet, so no "
         "ceremony code "
         "could ever verify in it\n",
         refused("SEAL_SUBNET_UNRESOLVED")},
        {"no anchor",
         "x",
         "nobody",
         {},
         "SEAL_NO_ANCHOR_SUBNET: the minter endpoint has no anchor subnet on record — pass --subnet <name>\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        err_ = {};
        stdin_ = c.stdin_text;
        EXPECT_EQ(seal_mint_command(c.minter, c.subnet, true, world()), 1);
        EXPECT_EQ(err_.str(), c.err);
        EXPECT_EQ(results("alice"), c.recorded);
        // Removed after each case, or the record left by the third would show up in the check of
        // the fourth.
        std::filesystem::remove_all(home_.path / "endpoints");
    }
    EXPECT_EQ(broker.connections(), 0);
    // Not even a start of the daemon was tried, so these checks come before autostart and not just
    // before the connection.
    EXPECT_EQ(autostarts_, 0);
}

TEST_F(SealVerbs, AMinterThatBreaksTheIdRuleIsRefusedBeforeAnyFileIsRead) {
    stdin_ = "x";
    // Joined to the endpoints directory, "../alice" would name a directory beside it, "a/b" one
    // nested deeper, and the empty id the endpoints directory itself.
    for (const std::string bad : {"../alice", "a/b", ""}) {
        err_ = {};
        EXPECT_EQ(seal_mint_command(bad, std::nullopt, true, world()), 1);
        EXPECT_THAT(err_.str(), ::testing::StartsWith("INVALID_ID:" + bad + ": "));
        // The enroll verb has to apply the same rule to its minter.
        EXPECT_EQ(seal_enroll_authenticator_command(bad, std::nullopt, world()), 1);
    }
    // No anchor was asked for, so the id was refused before subnet resolution began.
    EXPECT_THAT(anchor_asks_, IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(home_.path / "endpoints"));
    // This is where "../alice" would have landed had the refusal been recorded under the given id.
    EXPECT_FALSE(std::filesystem::exists(home_.path / "alice"));
}

TEST_F(SealVerbs, WithoutADaemonTheWarningIsGivenAndTheConnectionDecides) {
    autostart_error_ = "daemon stopped by operator — vyn node start to resume";
    // No broker listens yet, so two things go wrong in turn: the start fails, which only warns,
    // and then the connection fails, which decides the exit code.
    EXPECT_EQ(seal_mint_command(std::string("alice"), std::nullopt, true, world()), 1);
    EXPECT_THAT(err_.str(), ::testing::StartsWith(
                                "DAEMON_START_WARN: daemon stopped by operator — vyn node start to resume\n"
                                "SEAL_MINT_NO_DAEMON: cannot reach the daemon ("));
    EXPECT_THAT(err_.str(), ::testing::EndsWith(") — nothing was minted\n"));
    // The code is recorded without the connection error that the message carries in brackets.
    EXPECT_THAT(results("alice"), ElementsAre(store::DispatchResult{
                                      "alice", std::nullopt,
                                      store::DispatchStatus::seal_refused("SEAL_MINT_NO_DAEMON"), 4242}));

    // The warning alone does not stop a daemon that answers.
    err_ = {};
    SealFakeBroker broker(socket(), Answer::admitted("k3m9x2pq7d"));
    // The minter argument is absent in the next call, so this time the endpoint comes from the
    // session.
    session_ = "alice";
    // The start still fails as before, but a broker now listens, so the mint succeeds with the
    // warning as its only diagnostic.
    EXPECT_EQ(seal_mint_command(std::nullopt, std::nullopt, false, world()), 0);
    EXPECT_EQ(err_.str(), "DAEMON_START_WARN: daemon stopped by operator — vyn node start to resume\n");
}

TEST_F(SealVerbs, EnrollSendsTheKeyAndRefusesAnEnrolledPairBeforeMakingAKey) {
    {
        // Scoped so that its socket is released before the second broker of this test binds the
        // same path.
        SealFakeBroker broker(socket(), Answer::of("admitted", "enrolled node abcdef01 in lab"));
        EXPECT_EQ(seal_enroll_authenticator_command(std::string("alice"), std::nullopt, world()), 0);
        EXPECT_EQ(out_.str(), "enrolled node abcdef01 in lab\n");
        ASSERT_EQ(broker.enrolls().size(), 1u);
        const auto req = broker.enrolls().front();
        EXPECT_EQ(req.endpoint, "alice");
        EXPECT_EQ(req.subnet, "lab");
        // Key and backend kind are the scripted authenticator's values, passed on unchanged.
        EXPECT_EQ(req.pubkey_hex, "30820122");
        EXPECT_EQ(req.backend_kind, "hello-kcm-rs256");
    }

    // Already enrolled under the node's short id: no key is made, no daemon asked.
    enrollments_.records.push_back({"3082aa", "abcdef01", "lab", 1, "hello-kcm-rs256"});
    // The enrollment above already made a key, so the counter starts again from zero for the
    // refusal.
    authenticator_->key_calls = 0;
    err_ = {};
    // A new broker with its own count, so the connection of the first enrollment does not blur the
    // zero expected below.
    SealFakeBroker broker(socket(), Answer::admitted("x"));
    EXPECT_EQ(seal_enroll_authenticator_command(std::string("alice"), std::nullopt, world()), 1);
    EXPECT_EQ(
        err_.str(),
        "SEAL_ENROLL_ALREADY_ENROLLED: node abcdef01 x subnet 'lab' already holds pubkey 3082aa "
        "(hello-kcm-rs256); records are immutable in v1 — re-enrollment or revocation needs an operator "
        "ruling.\n");
    EXPECT_EQ(authenticator_->key_calls, 0);
    EXPECT_EQ(broker.connections(), 0);
    // Another subnet of the same node is a new pair.
    err_ = {};
    // The stored record is for abcdef01 in "lab". Alice is also a member of "zoo", so the explicit
    // subnet resolves, no record matches that pair, and one key is made.
    EXPECT_EQ(seal_enroll_authenticator_command(std::string("alice"), std::string("zoo"), world()), 0);
    EXPECT_EQ(authenticator_->key_calls, 1);
}

TEST_F(SealVerbs, EnrollStopsAtTheProbeOnAPlatformWithoutHello) {
    auto w = world();
    // The platform's own authenticator replaces the scripted one, so the expected refusal holds on
    // a host whose probe reports no Hello key surface.
    w.authenticator = authseam::platform_authenticator();
    SealFakeBroker broker(socket(), Answer::admitted("x"));
    EXPECT_EQ(seal_enroll_authenticator_command(std::string("alice"), std::nullopt, w), 1);
    EXPECT_EQ(err_.str(),
              "SEAL_AUTHENTICATOR_UNAVAILABLE: Windows Hello reports no usable key surface for this account "
              "— set up "
              "a Hello PIN or biometric and retry.\n");
    // The probe runs before the connection, so the broker hears nothing of an enrollment that
    // could not have produced a key.
    EXPECT_EQ(broker.connections(), 0);

    // A broker that predates enrollment is named as such.
    err_ = {};
    // The first broker is still alive on the usual path, so this one needs another.
    SealFakeBroker old(socket() + ".old", Answer::broker_error("seal-enroll not available"));
    // A fresh world brings back the scripted authenticator, whose probe succeeds, so the verb gets
    // as far as the broker's answer.
    auto w2 = world();
    w2.broker_connect = [this]() -> std::expected<wire::BrokerClient, std::string> {
        auto client = wire::broker_connect(socket() + ".old", 0);
        if (!client) return std::unexpected(client.error().text());
        return std::move(*client);
    };
    EXPECT_EQ(seal_enroll_authenticator_command(std::string("alice"), std::nullopt, w2), 1);
    EXPECT_THAT(err_.str(),
                HasSubstr("does not know how to enroll an authenticator (seal-enroll not available) — it "
                          "predates the enrollment verb."));
}

TEST_F(SealVerbs, ASealedSendBindsToTheSharedSubnetAndNamesTheDestination) {
    SealFakeBroker broker(socket(), Answer::admitted("k3m9x2pq7d"));
    // The address has three parts: "lab" before the colon, "bob" and a node's short id after the
    // at sign. Alice and bob share only "lab", which is also her anchor, so the same subnet
    // results from the membership rules.
    EXPECT_EQ(sealed_send("lab:bob@12345678", std::string("alice"), std::nullopt, "ship it", world()),
              std::string("k3m9x2pq7d"));
    ASSERT_EQ(broker.ceremonies().size(), 1u);
    // The request names the bare endpoint, without subnet or node.
    EXPECT_EQ(broker.ceremonies().front().destination, std::optional<std::string>("bob"));
    EXPECT_EQ(broker.ceremonies().front().subnet, "lab");
    EXPECT_EQ(broker.first_content(), "ship it");
}

// Each call supplies what the one before it lacked. The first has neither content nor sender and
// is refused for the content, so that check comes first; the second adds a body and fails on the
// sender; the third adds alice but aims at carol, who is only in "far".
TEST_F(SealVerbs, ASealedSendRefusesInTheOrderContentSenderSubnet) {
    SealFakeBroker broker(socket(), Answer::of("refused", ""));
    EXPECT_EQ(sealed_send("bob", std::nullopt, std::nullopt, "", world()).error(),
              "SEAL_SEND_NO_CONTENT: a sealed send needs a message body on stdin — there is nothing to seal "
              "(nothing "
              "was sent)");
    EXPECT_THAT(sealed_send("bob", std::nullopt, std::nullopt, "x", world()).error(),
                ::testing::StartsWith("NO_SELF: a sealed send needs a session-proven sender"));
    EXPECT_THAT(
        sealed_send("carol", std::string("alice"), std::nullopt, "x", world()).error(),
        ::testing::StartsWith("SEAL_NO_SHARED_SUBNET: the minter and the destination share no subnet"));
    // Checked before the last call, which is the first one meant to reach the broker.
    EXPECT_EQ(broker.connections(), 0);
    // With an empty detail the word "refused" becomes SEAL_MINT_REFUSED, and a second line tells
    // the sender that the message itself did not go out.
    EXPECT_EQ(sealed_send("bob", std::string("alice"), std::nullopt, "x", world()).error(),
              "SEAL_MINT_REFUSED\nSEAL_SEND_NOT_SENT:bob: not delivered (nothing was spooled)");
}

// The sealed send as `vyn send --seal` runs it: the token rides on the EVENT
// and the outcome line, and a refused ceremony sends nothing.
TEST_F(SealVerbs, TheSendPathCarriesTheTokenOrSendsNothing) {
    // Set before the default services are built, so that any default taken from VYN_HOME lies in
    // the temporary home and not in the user's.
    test_support::ScopedEnv vyn_home("VYN_HOME", home_.path.c_str());
    auto services = default_send_services();
    ASSERT_TRUE(services);
    std::vector<std::string> outcome, diag, local;
    auto& s = *services;
    // The seal lambda below holds this by reference, so it has to stay in scope until the last
    // send_message call.
    const auto w = world();
    s.resolve_session_endpoint = [] { return std::optional<std::string>("alice"); };
    // Admission is granted to everyone, so a refusal in this test can only come from the sealing
    // step.
    s.access_admit_message = [](std::string_view, std::string_view, const std::optional<std::string>&) {
        return AccessVerdict{true, "OwnNode"};
    };
    s.sealed_send_command = [&w](std::string_view target, const std::optional<std::string>& caller,
                                 const std::optional<std::string>& subnet, std::string_view body) {
        return sealed_send(target, caller, subnet, body, w);
    };
    s.msgid_assign = [](std::string_view, std::string_view, std::string_view, std::uint64_t,
                        const std::optional<std::string>&) -> std::expected<std::string, std::string> {
        return std::string("ABCDEFGH");
    };
    s.publish_io_event = [](std::string_view, std::string_view, std::string_view, std::string_view) {};
    // With no live daemon and no broker-hosted endpoint, delivery falls to msg_send_local, where
    // the test can catch the text.
    s.daemon_probe_alive = [] { return false; };
    s.endpoint_is_broker_hosted = [](std::string_view) { return false; };
    s.msg_send_local = [&local](std::string_view, std::string_view, std::string_view text, std::string_view,
                                bool) {
        // Keeps the complete text as delivered, so the seal attribute can be looked for in it.
        local.emplace_back(text);
        return msg::LocalSendOutcome::of(msg::LocalSendOutcome::Kind::Live);
    };
    s.outcome_line = [&outcome](std::string_view l) { outcome.emplace_back(l); };
    s.diagnostic_line = [&diag](std::string_view l) { diag.emplace_back(l); };

    // The caller is the session's endpoint as its record names it.
    const auto alice_dir = *store::endpoint_dir_in(s.endpoint_root, "alice");
    // The record has to exist before the first send, which reads the caller's identity from it.
    std::filesystem::create_directories(alice_dir);
    std::ofstream(store::info_json_in(alice_dir))
        << *store::info_json_text(store::info_json_new("alice", "1", 1, "s", "agent"));

    SendRequest request;
    request.target = "bob";
    request.seal = true;
    // Padded like stdin_ above: the ceremony must see "ship it", so the text that is sealed is the
    // trimmed one.
    request.body = "  ship it \n";
    {
        SealFakeBroker broker(socket(), Answer::admitted("k3m9x2pq7d"));
        EXPECT_EQ(send_outcome_code(send_message(request, s)), 0);
        EXPECT_EQ(broker.first_content(), "ship it");
    }
    // Exactly one outcome line, ending in the token, so the sender can cite it.
    EXPECT_THAT(outcome, ElementsAre(::testing::EndsWith(" seal=k3m9x2pq7d")));
    ASSERT_EQ(local.size(), 1u);
    // The same token travels inside the delivered event, where the receiver can read it.
    EXPECT_THAT(local.front(), HasSubstr(R"(seal="k3m9x2pq7d")"));

    // No shared subnet: the refusal, and nothing goes out.
    outcome.clear();
    local.clear();
    // Alice is in "lab" and "zoo", carol only in "far", so no subnet can bind the seal.
    request.target = "carol";
    SealFakeBroker broker(socket(), Answer::admitted("k3m9x2pq7d"));
    EXPECT_EQ(send_outcome_code(send_message(request, s)), 1);
    // diag was not cleared between the two sends, so a single entry also shows that the successful
    // one reported nothing.
    EXPECT_THAT(diag, ElementsAre(::testing::StartsWith("SEAL_NO_SHARED_SUBNET: ")));
    EXPECT_THAT(outcome, IsEmpty());
    EXPECT_THAT(local, IsEmpty());
    // This broker would have admitted the ceremony, so the zero shows that the subnet check
    // stopped the send before a connection was made.
    EXPECT_EQ(broker.connections(), 0);
}

}  // namespace
}  // namespace vyn::cli::sealverb::seal_verbs_test
