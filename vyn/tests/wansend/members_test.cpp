// The knock, fork, answer, redemption, serve probe and rc members against a
// scripted broker: which targets reach the daemon at all, what record goes
// out, and how each peer answer (a known word, another word, the end of the
// stream, silence, a broker error) becomes the handler's outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/wansend/frame.hpp"
#include "vyn/cli/wansend/members.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::cli::wansend::members_test {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace reg = net::registry;

std::string fresh_node() {
    return proto::public_key_hex(proto::signing_key_public(proto::signing_key_generate()));
}

const std::string peer_b = fresh_node();
const std::string peer_d = fresh_node();
constexpr std::uint64_t stream = 5;  // the fake's first stream id

class Members : public ::testing::Test {
  protected:
    void SetUp() override {
        auto own = own_node_identity(home_.path);
        ASSERT_TRUE(own) << own.error();
        own_ = *own;
        for (const auto& node : {peer_b, peer_d})
            ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(home_.path), node,
                                                   store::PeerAddress{{"id", node}}));
        reg::SubnetRegistry lab;
        lab.by_id["bob"] = {instance(peer_b)};
        lab.by_id["mine"] = {instance(own_)};
        // This node's instance wins over another's when no node is named.
        lab.by_id["twin"] = {instance(peer_b), instance(own_)};
        lab.by_id["dup"] = {instance(peer_b), instance(peer_d)};
        lab.by_id["stray"] = {instance("not-a-key")};
        std::filesystem::create_directories(store::registry_dir_in(home_.path));
        std::ofstream(store::registry_dir_in(home_.path) / "lab.json") << reg::subnet_registry_file_text(lab);
    }
    static reg::Instance instance(const std::string& node) {
        reg::Instance i;
        i.node = node;
        i.node_label = node == peer_b ? std::optional<std::string>("Bee") : std::nullopt;
        return i;
    }
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }
    // Connects to the fake; counts how often a member reached for the daemon.
    BrokerLink link(std::chrono::milliseconds deadline = 2s) {
        return [this, deadline]() -> std::expected<wire::BrokerClient, std::string> {
            ++links_;
            auto client = wire::broker_connect_with_reader(socket(), 0, deadline, /*quiet=*/true);
            if (!client) return std::unexpected(client.error().text());
            return std::move(*client);
        };
    }
    BrokerLink no_daemon() {
        return [this]() -> std::expected<wire::BrokerClient, std::string> {
            ++links_;
            return std::unexpected(std::string("daemon did not come up"));
        };
    }
    KnockSendFields knock(std::string target) const {
        return KnockSendFields{std::move(target), "alice", "k-0123456789ab", {"MSG"}, true, false};
    }

    test_support::TempDir runtime_;
    test_support::TempDir home_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    std::string own_;
    int links_ = 0;
};

TEST_F(Members, AKnockReplyBecomesItsOutcomeWithTheNode) {
    using K = KnockSendOutcome::Kind;
    struct Case {
        const char* name;
        std::vector<Step> script;
        K kind;
    };
    const std::vector<Case> cases = {
        {"queued", {Step::data("{\"outcome\":\"queued\"}\n")}, K::Queued},
        {"rate limited", {Step::data("{\"outcome\":\"rate_limited\"}\n")}, K::RateLimited},
        {"degraded", {Step::data("{\"outcome\":\"degraded\"}\n")}, K::Degraded},
        // Words are exact: anything else settles nothing.
        {"another word", {Step::data("{\"outcome\":\"Queued\"}\n")}, K::NoVerdict},
        {"an end without a reply", {Step::end()}, K::NoVerdict},
        {"silence", {}, K::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        const auto out = knock_send_remote(home_.path, knock("lab:bob"), link(300ms));
        EXPECT_EQ(out.kind, c.kind) << out.text;
        EXPECT_EQ(out.node, peer_b);
        ASSERT_EQ(broker.stream_sends().size(), 1u);
        EXPECT_EQ(broker.stream_sends()[0].bytes,
                  "{\"kind\":\"knock\",\"id\":\"k-0123456789ab\",\"knocker\":\"alice\",\"target\":\"bob\","
                  "\"surfaces\":[\"MSG\"],\"mutual\":true}\n");
    }
    FakeBroker broker(socket(), {});
    broker.script_stream(stream, {Step::broker_error("stream refused")});
    const auto out = knock_send_remote(home_.path, knock("bob"), link());
    EXPECT_EQ(out.kind, K::Failed);
    EXPECT_EQ(out.text, "stream refused");
}

// Knock and fork settle their target first: a target that is this node's,
// unknown, ambiguous or malformed never reaches for the daemon.
TEST_F(Members, KnockAndForkSettleTheirTargetBeforeTheDaemon) {
    using KK = KnockSendOutcome::Kind;
    using FK = ForkRemoteOutcome::Kind;
    struct Case {
        std::string target;
        KK knock;
        FK fork;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"mine", KK::Local, FK::Local, ""},
        {"twin", KK::Local, FK::Local, ""},
        {"lab:mine@" + own_.substr(0, 8), KK::Local, FK::Local, ""},
        {"nobody", KK::NotFound, FK::NoSource, ""},
        {"dup", KK::Ambiguous, FK::Ambiguous, "several nodes hold 'dup' \u2014 pick one: dup@"},
        {"bad id!", KK::Failed, FK::Failed, "bad address: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto k = knock_send_remote(home_.path, knock(c.target), no_daemon());
        EXPECT_EQ(k.kind, c.knock);
        EXPECT_THAT(k.text, StartsWith(c.text));
        const auto f = fork_remote(home_.path, ForkFields{c.target, "bob-2", "lab", false}, no_daemon());
        EXPECT_EQ(f.kind, c.fork);
        EXPECT_THAT(f.text, StartsWith(c.text));
        // The candidates come in the order of their labels; the other node's
        // label is its random id's short form, so only membership is fixed.
        if (std::string_view(c.target) == "dup") {
            EXPECT_THAT(k.text, ::testing::HasSubstr("dup@Bee"));
            EXPECT_THAT(f.text, ::testing::HasSubstr("dup@Bee"));
        }
    }
    EXPECT_EQ(links_, 0);

    // The whole member as the handler calls it: no daemon is started for it.
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime_.path.c_str());
    EXPECT_EQ(knock_send_remote(home_.path, knock("mine")).kind, KK::Local);
    EXPECT_EQ(fork_remote(home_.path, ForkFields{"mine", "m2", "lab", false}).kind, FK::Local);
    EXPECT_FALSE(std::filesystem::exists(daemon::daemon_pid_path_in(home_.path)));
}

TEST_F(Members, AKnockToATargetOnlyTheContactsKnowGoesToTheirNode) {
    ASSERT_TRUE(policy::contacts::contact_ledger_save(
        home_.path, policy::contacts::ContactLedger{
                        {{policy::contacts::ContactDirection::Inbound, "carol", peer_d, unix_now_ms()}}}));
    FakeBroker broker(socket(), {});
    broker.script_stream(stream, {Step::data("{\"outcome\":\"queued\"}\n")});
    const auto out = knock_send_remote(home_.path, knock("carol"), link());
    EXPECT_EQ(out.kind, KnockSendOutcome::Kind::Queued);
    EXPECT_EQ(out.node, peer_d);
    ASSERT_EQ(broker.dials().size(), 1u);
    EXPECT_EQ(broker.dials()[0], (proto::Json{{"id", peer_d}}));
}

TEST_F(Members, AForkReplyIsForkedOrCarriedWholeAndARemoteDeletionIsNeverAsked) {
    using K = ForkRemoteOutcome::Kind;
    struct Case {
        const char* name;
        std::vector<Step> script;
        K kind;
        std::string word;
        std::optional<std::string> detail;
    };
    const std::vector<Case> cases = {
        {"forked", {Step::data("{\"outcome\":\"forked\"}\n")}, K::Forked, "", std::nullopt},
        {"taken",
         {Step::data("{\"outcome\":\"taken\",\"detail\":\"bob-2 exists \\u2014 pick another\"}\n")},
         K::Refused,
         "taken",
         "bob-2 exists \u2014 pick another"},
        {"an unknown word", {Step::data("{\"outcome\":\"nope\"}\n")}, K::Refused, "nope", std::nullopt},
        {"an end without a reply", {Step::end()}, K::NoReply, "", std::nullopt},
        {"silence", {}, K::TimedOut, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        const auto out = fork_remote(home_.path, ForkFields{"bob", "bob-2", "lab", false}, link(300ms));
        EXPECT_EQ(out.kind, c.kind) << out.text;
        EXPECT_EQ(out.node, peer_b);
        EXPECT_EQ(out.word, c.word);
        EXPECT_EQ(out.detail, c.detail);
        ASSERT_EQ(broker.stream_sends().size(), 1u);
        EXPECT_THAT(broker.stream_sends()[0].bytes, StartsWith("{\"kind\":\"fork\",\"op_id\":\"fork-"));
        EXPECT_THAT(broker.stream_sends()[0].bytes,
                    HasSubstr("\"source\":\"bob\",\"new_id\":\"bob-2\",\"subnet\":\"lab\""));
    }

    const int links_before = links_;
    const auto out = fork_remote(home_.path, ForkFields{"bob", "bob-2", "lab", true}, no_daemon());
    EXPECT_EQ(out.kind, K::DeleteSourceRemote);
    EXPECT_EQ(out.node, peer_b);
    EXPECT_EQ(links_, links_before);
}

TEST_F(Members, AnAnswerReceiptBecomesItsOutcome) {
    using K = AnswerRemoteOutcome::Kind;
    struct Case {
        const char* name;
        std::vector<Step> script;
        K kind;
    };
    const std::vector<Case> cases = {
        {"applied", {Step::data("{\"outcome\":\"applied\"}\n")}, K::Applied},
        {"ignored", {Step::data("{\"outcome\":\"ignored\"}\n")}, K::Ignored},
        {"another word", {Step::data("{\"outcome\":\"done\"}\n")}, K::NoVerdict},
        {"an end without a reply", {Step::end()}, K::NoVerdict},
        {"silence", {}, K::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        const auto out = knock_answer_remote(home_.path, peer_b, "k-1", "bob", true, link(300ms));
        EXPECT_EQ(out.kind, c.kind) << out.text;
        EXPECT_EQ(out.node, peer_b);
        ASSERT_EQ(broker.stream_sends().size(), 1u);
        EXPECT_EQ(broker.stream_sends()[0].bytes,
                  "{\"kind\":\"knock-answer\",\"id\":\"k-1\",\"answerer\":\"bob\",\"outcome\":\"approved\"}\n");
    }
    FakeBroker broker(socket(), {});
    const auto out = knock_answer_remote(home_.path, "not-a-key", "k-1", "bob", false, link());
    EXPECT_EQ(out.kind, K::Failed);
    EXPECT_EQ(out.text, "no dialable address for not-a-key");
    EXPECT_TRUE(broker.dials().empty());
}

TEST_F(Members, ARedemptionNeedsATargetToCountAndNeverShowsTheCode) {
    using K = RedeemRemoteOutcome::Kind;
    const std::string code = "00112233445566778899";
    struct Case {
        const char* name;
        std::vector<Step> script;
        K kind;
    };
    const std::vector<Case> cases = {
        {"redeemed without a target", {Step::data("{\"outcome\":\"redeemed\",\"granted\":[]}\n")}, K::NoVerdict},
        {"refused", {Step::data("{\"outcome\":\"refused\",\"granted\":[]}\n")}, K::Refused},
        {"another word", {Step::data("{\"outcome\":\"maybe\",\"granted\":[]}\n")}, K::NoVerdict},
        {"an end without a reply", {Step::end()}, K::NoVerdict},
        {"silence", {}, K::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        const auto out = code_redeem_remote(home_.path, peer_b, code, "alice", false, link(300ms));
        EXPECT_EQ(out.kind, c.kind) << out.text;
        EXPECT_EQ(out.node, peer_b);
    }

    {
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, {Step::data("{\"outcome\":\"redeemed\",\"target\":\"bob\",\"granted\":[\"MSG\"],"
                                                 "\"admit_node\":true,\"reverse_opened\":true,"
                                                 "\"reverse_requested\":true}\n")});
        const auto out = code_redeem_remote(home_.path, peer_b, code, "", true, link());
        EXPECT_EQ(out.kind, K::Redeemed);
        EXPECT_EQ(out.target, "bob");
        EXPECT_EQ(out.granted, std::vector<std::string>{"MSG"});
        EXPECT_TRUE(out.admit_node);
        EXPECT_TRUE(out.reverse_requested);
        ASSERT_EQ(broker.stream_sends().size(), 1u);
        EXPECT_THAT(broker.stream_sends()[0].bytes, StartsWith("{\"kind\":\"redeem\",\"id\":\"redeem-"));
        EXPECT_THAT(broker.stream_sends()[0].bytes, HasSubstr("\"code\":\"" + code + "\",\"redeemer\":\"\""));
    }
    FakeBroker refusing(socket(), {});
    refusing.dial_error = "peer unreachable: no path";
    const auto failed = code_redeem_remote(home_.path, peer_b, code, "alice", false, link());
    EXPECT_EQ(failed.kind, K::Failed);
    EXPECT_EQ(failed.text, "peer unreachable: no path");
    EXPECT_THAT(failed.text, Not(HasSubstr(code)));
}

TEST_F(Members, AServeProbeIsTrueOnlyForAServingAnswer) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        bool serving;
    };
    const std::vector<Case> cases = {
        {"serving", {Step::data("{\"kind\":\"reply\",\"serving\":true}\n")}, true},
        {"not serving", {Step::data("{\"kind\":\"reply\",\"serving\":false}\n")}, false},
        {"an end without a reply", {Step::end()}, false},
        {"silence", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        EXPECT_EQ(serve_probe_remote(home_.path, peer_b, "lab", link(300ms)), c.serving);
        // Asked by its id alone, not at the address remembered for it.
        ASSERT_EQ(broker.dials().size(), 1u);
        EXPECT_THAT(broker.dials()[0].dump(), HasSubstr(peer_b));
        EXPECT_EQ(broker.stream_sends()[0].bytes, "{\"kind\":\"request\",\"serve_probe\":\"lab\"}\n");
    }
    EXPECT_FALSE(serve_probe_remote(home_.path, peer_b, "lab", no_daemon()));
    EXPECT_FALSE(serve_probe_remote(home_.path, "not-a-key", "lab", link()));
}

TEST_F(Members, TheRcLegDialsOnlyATargetOnOneOtherNode) {
    using K = RcDialOutcome::Kind;
    {
        FakeBroker broker(socket(), {});
        auto client = wire::broker_connect_with_reader(socket(), 0, 2s, true);
        ASSERT_TRUE(client);
        const auto out = rc_dial_remote(home_.path, *client, "bob");
        EXPECT_EQ(out.kind, K::Dialed) << out.text;
        EXPECT_EQ(out.dialed.conn_id, 3u);

        EXPECT_EQ(rc_dial_remote(home_.path, *client, "twin").kind, K::Local);
        EXPECT_EQ(rc_dial_remote(home_.path, *client, "nobody").kind, K::NotFound);
        EXPECT_EQ(rc_dial_remote(home_.path, *client, "dup").kind, K::Ambiguous);
        const auto bad = rc_dial_remote(home_.path, *client, "bad id!");
        EXPECT_EQ(bad.kind, K::Failed);
        EXPECT_EQ(bad.label, "?");
        EXPECT_THAT(bad.text, StartsWith("bad address: "));
        const auto stray = rc_dial_remote(home_.path, *client, "stray");
        EXPECT_EQ(stray.kind, K::Failed);
        EXPECT_EQ(stray.label, "not-a-ke");
        EXPECT_EQ(stray.text, "no dialable address");
        EXPECT_EQ(broker.dials().size(), 1u);
    }
    FakeBroker broker(socket(), {});
    broker.dial_error = "peer unreachable: no path";
    auto client = wire::broker_connect_with_reader(socket(), 0, 2s, true);
    ASSERT_TRUE(client);
    const auto failed = rc_dial_remote(home_.path, *client, "bob");
    EXPECT_EQ(failed.kind, K::Failed);
    EXPECT_EQ(failed.label, "Bee");
    EXPECT_EQ(failed.text, "peer unreachable: no path");

    const auto remote = rc_remote_instance(home_.path, "bob");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->node, peer_b);
    for (const char* target : {"mine", "twin", "dup", "nobody", "bad id!"})
        EXPECT_FALSE(rc_remote_instance(home_.path, target)) << target;
}

}  // namespace
}  // namespace vyn::cli::wansend::members_test
