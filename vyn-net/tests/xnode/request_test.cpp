// The requesting side of the cross-node operations against a scripted broker:
// what goes out on the stream, how the stream's data, end, silence and the
// broker's errors settle each client, and what the presence probe traces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/net/xnode/request.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::net::xnode::request_test {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
using ::testing::HasSubstr;

// Sixty-four characters, the length used for node ids in these tests. The contact noted after a
// successful send is looked up under this id, not under the connection number.
const std::string peer_node(64, 'b');
// The connection the requests are asked to open their stream on. The broker's list of opened
// streams reports it back, so it must differ from the stream id 5 for a mix-up of the two to show.
constexpr std::uint64_t conn = 3;
constexpr std::uint64_t stream = 5;  // the fake's first stream id

// Holds what a request needs around it: a socket path for the broker, a home of the test's own,
// and a client. gtest builds a new fixture object for each test, so the two directories are not
// shared between tests. A test that uses several brokers ends one broker's scope before it builds
// the next on the same path.
class XnodeRequest : public ::testing::Test {
  protected:
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }
    // A client with a reader thread and the given read deadline.
    vyn::wire::BrokerClient client(std::optional<std::chrono::milliseconds> deadline) {
        // The deadline given here is the one the requests run by, so a test picks its timing
        // through this argument. Passing std::nullopt gives a client without a read deadline,
        // which wan_send refuses.
        auto c = vyn::wire::broker_connect_with_reader(socket(), 0, deadline, /*quiet=*/true);
        EXPECT_TRUE(c) << c.error().text();
        return std::move(*c);
    }
    Peer peer() const { return Peer{conn, peer_node}; }
    // The last field is empty and the line expected on the stream has no key for it: an unset
    // optional is left out, not written as null. The proven sender is set, so its key does appear.
    static net::wire::WanMessage message() {
        return net::wire::WanMessage{"bob", "alice", "hi", "op-1", std::string("alice"), std::nullopt};
    }

    test_support::TempDir runtime_;
    test_support::TempDir home_;
    // Declared after home_ because its initializer reads home_.path. Members are built in
    // declaration order and destroyed in reverse, so the variable's scope also ends before the
    // directory does.
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
};

// Follows one send from end to end: a stream is opened on the peer's connection, one line goes out
// with the finish flag, the scripted reply line becomes the outcome, and the contact is noted.
TEST_F(XnodeRequest, WanSendWritesOneFinishedLineAndReadsTheReply) {
    FakeBroker broker(socket(), {});
    broker.script_stream(stream, {Step::data("{\"outcome\":\"spooled\"}\n")});
    auto c = client(2s);
    auto outcome = wan_send(c, peer(), message());
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, WanOutcome::Spooled);
    // The list holds connection ids, one entry for each stream opened, so this shows both that the
    // peer's connection was used and that a single stream was opened.
    EXPECT_EQ(broker.streams_opened_on(), std::vector<std::uint64_t>{conn});
    const auto sends = broker.stream_sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].stream_id, stream);
    EXPECT_TRUE(sends[0].finish);
    // Compared byte for byte: key order, the absence of spaces and the closing newline are part of
    // what the peer receives. The newline matters because the readers in these tests act on whole
    // lines.
    EXPECT_EQ(sends[0].bytes,
              "{\"target\":\"bob\",\"from\":\"alice\",\"body\":\"hi\",\"op_id\":\"op-1\",\"sender_proven\":"
              "\"alice\"}\n");
    // A success notes the sending endpoint's contact with the peer node.
    EXPECT_TRUE(policy::access::recent_outbound_is_reply("alice", peer_node, vyn::wire::now_unix_ms()));
}

TEST_F(XnodeRequest, WanSendSettlesOnTheStreamsOwnEvents) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        WanOutcome outcome;
    };
    // TimedOut and NoReply are kept apart. Silence until the deadline gives the first, even with
    // half a line already received; an end, or a line with a word that is not known, gives the
    // second. A line that does not decode at all settles nothing, and reading goes on to the next
    // one.
    const std::vector<Case> cases = {
        // Each chunk renews the 600 ms deadline: the reply takes 900 ms in all.
        {"renewed by chunks",
         {Step::data("{\"outc"), Step::wait(300ms), Step::data("ome\":"), Step::wait(300ms),
          Step::data("\"del"), Step::wait(300ms), Step::data("ivered\"}\n")},
         WanOutcome::Delivered},
        {"half a line, then silence", {Step::data("{\"outcome\":\"deliv")}, WanOutcome::TimedOut},
        {"end without a line", {Step::end()}, WanOutcome::NoReply},
        {"an unknown word", {Step::data("{\"outcome\":\"landed\"}\n")}, WanOutcome::NoReply},
        {"a line that does not decode, then the reply",
         {Step::data("not json\n{\"outcome\":\"duplicate\"}\n")},
         WanOutcome::Duplicate},
        {"other streams are ignored",
         {Step::other_stream_data("{\"outcome\":\"delivered\"}\n"), Step::other_stream_end(),
          Step::data("{\"outcome\":\"no_perch\"}\n")},
         WanOutcome::NoPerch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        // 600 ms lies between one pause and their sum. The 300 ms gaps of the first case fit
        // inside it, but the 900 ms in all do not, so that case passes only if a chunk renews the
        // deadline.
        auto cl = client(600ms);
        auto outcome = wan_send(cl, peer(), message());
        // Running out of time is a value here and not an error: the half-line case must pass this
        // check too and then compare as TimedOut.
        ASSERT_TRUE(outcome) << outcome.error().text();
        // Comparing the names makes a mismatch print as two words.
        EXPECT_EQ(wan_outcome_name(*outcome), wan_outcome_name(c.outcome));
    }
}

// The peer ends the stream with its answer. The end is read before the send
// returns, so the command that then exits never leaves the daemon writing it
// to a connection gone (each such write retired the connection with a line in
// the daemon's log, one per message received). An end that does not follow
// holds the send up only briefly.
TEST_F(XnodeRequest, WanSendReadsTheAnswersEndBeforeItReturns) {
    {
        FakeBroker broker(socket(), {});
        // The end comes as a separate event after the answer. A send that returned as soon as it
        // had the line would leave that end queued on the client.
        broker.script_stream(stream, {Step::data("{\"outcome\":\"delivered\"}\n"), Step::wait(1ms), Step::end()});
        auto c = client(2s);
        auto outcome = wan_send(c, peer(), message());
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(*outcome, WanOutcome::Delivered);
        // Asks the same client for one more event. With the end already consumed nothing arrives
        // within 100 ms and the call comes back without an event, which is the expected result.
        auto left = vyn::wire::brain_event_loop(c, std::chrono::steady_clock::now() + 100ms);
        EXPECT_FALSE(left) << "the stream's end was still to read";
    }
    FakeBroker broker(socket(), {});
    // The same answer with no end after it, so the send has to give up waiting for one.
    broker.script_stream(stream, {Step::data("{\"outcome\":\"delivered\"}\n")});
    auto c = client(2s);
    // Taken after the connect, so that only the send is measured.
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = wan_send(c, peer(), message());
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, WanOutcome::Delivered);
    // The client's own deadline is 2 s. Finishing in under 500 ms shows that the wait for the end
    // has a shorter bound of its own.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

// An error on the stream once the message was written cannot say the peer
// did not take it: no reply (not confirmed), never a failure a caller would
// retry into a copy. Before anything is written it is the failure it is.
TEST_F(XnodeRequest, WanSendAfterTheWriteIsUnconfirmedAndFailsWithoutADeadline) {
    {
        FakeBroker broker(socket(), {});
        // The error is scripted on the stream itself, so the open succeeds and the failure reaches
        // the send while it waits for its reply.
        broker.script_stream(stream, {Step::broker_error("no such stream")});
        auto c = client(1s);
        auto outcome = wan_send(c, peer(), message());
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(*outcome, WanOutcome::NoReply);
        // Nothing succeeded, so nothing counts as a reply later.
        EXPECT_FALSE(policy::access::recent_outbound_is_reply("alice", peer_node, vyn::wire::now_unix_ms()));
    }
    FakeBroker broker(socket(), {});
    // No read deadline: the send is turned down up front, since nothing would bound its wait for
    // the reply.
    auto c = client(std::nullopt);
    auto outcome = wan_send(c, peer(), message());
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().text(), HasSubstr("a cross-node message send needs a pump-mode brain"));
    // No stream was opened, so the refusal came before the broker was asked for anything and the
    // caller knows that the message did not go out.
    EXPECT_TRUE(broker.streams_opened_on().empty());
}

TEST_F(XnodeRequest, OtherRequestsMapTheirReplies) {
    // Runs one request against a broker and client of its own. Both are gone when it returns, so
    // the same socket path is free for the next call. The request is a callable because the four
    // kinds take different records and return different types.
    auto run = [&](std::vector<Step> script, auto request) {
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, std::move(script));
        auto c = client(1s);
        return request(c);
    };
    const auto redeem = net::wire::redeem_record_new("redeem-1", "00ff", "alice", false);
    // The word is "redeemed" but the target is missing, and that is not enough: the reply reads as
    // NoAnswer. The next call adds the target to the same reply and gets Redeemed.
    auto no_target = run({Step::data("{\"outcome\":\"redeemed\",\"granted\":[\"MSG\"]}\n")},
                         [&](auto& c) { return redeem_request(c, peer(), redeem); });
    ASSERT_TRUE(no_target);
    EXPECT_EQ(no_target->kind, net::wire::RedeemReading::Kind::NoAnswer);
    auto redeemed = run({Step::data("{\"outcome\":\"redeemed\",\"target\":\"bob\",\"granted\":[\"MSG\"]}\n")},
                        [&](auto& c) { return redeem_request(c, peer(), redeem); });
    ASSERT_TRUE(redeemed);
    // Fatal on purpose of the next check: reply is dereferenced there, and it is the Redeemed
    // reading that is expected to carry one.
    ASSERT_EQ(redeemed->kind, net::wire::RedeemReading::Kind::Redeemed);
    EXPECT_EQ(redeemed->reply->target, std::optional<std::string>("bob"));

    const auto knock = net::wire::knock_record_new("k-1", "alice", "bob", {}, false, false);
    // A knock keeps a word it does not know and hands it on as Other with "maybe". The message
    // send above drops such a word and reports NoReply, so the two mappings must not be merged.
    auto other = run({Step::data("{\"outcome\":\"maybe\"}\n")},
                     [&](auto& c) { return knock_request(c, peer(), knock); });
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, (KnockRequestOutcome{KnockRequestOutcome::Kind::Other, "maybe"}));
    auto limited = run({Step::data("{\"outcome\":\"rate_limited\"}\n")},
                       [&](auto& c) { return knock_request(c, peer(), knock); });
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->kind, KnockRequestOutcome::Kind::RateLimited);

    const auto fork = net::wire::fork_record_new("fork-1", "alice", "alice-2", "lab");
    // A word that reports no fork becomes Refused, with the peer's word and detail kept for the
    // caller.
    auto not_forked = run({Step::data("{\"outcome\":\"taken\",\"detail\":\"alice-2 exists\"}\n")},
                          [&](auto& c) { return fork_request(c, peer(), fork); });
    ASSERT_TRUE(not_forked);
    EXPECT_EQ(not_forked->kind, net::wire::ForkReading::Kind::Refused);
    EXPECT_EQ(not_forked->word, "taken");
    EXPECT_EQ(not_forked->detail, std::optional<std::string>("alice-2 exists"));

    const auto answer = net::wire::answer_record_new("k-1", "bob", true);
    // An empty script means the stream opens and then stays quiet, so this call lasts until the
    // client's 1 s deadline. It reads as Silent, while the unknown word in the next call reads as
    // NoAnswer.
    auto silent = run({}, [&](auto& c) { return answer_receipt_request(c, peer(), answer); });
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->kind, net::wire::AnswerReading::Kind::Silent);
    auto unknown = run({Step::data("{\"outcome\":\"sure\"}\n")},
                       [&](auto& c) { return answer_receipt_request(c, peer(), answer); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind, net::wire::AnswerReading::Kind::NoAnswer);
}

TEST_F(XnodeRequest, PresenceProbeTracesHowTheReplyPhaseEnded) {
    const auto record = net::wire::presence_record_new("p-1", "alice", "bob");
    struct Case {
        const char* name;
        std::vector<Step> script;
        PresenceOutcome outcome;
        const char* closing;
    };
    // The counters follow different rules. In the first case the foreign frame raises events to 2
    // but adds neither to data_frames nor to reply_bytes: 23 is the length of the reply line with
    // its newline. In the busy case the chunks of 15 and 5 bytes add up to 20. A bare end gives
    // Unknown just as the peer's own word does, and only the trace tells the two apart.
    const std::vector<Case> cases = {
        {"the peer's unknown",
         {Step::other_stream_data("x"), Step::data("{\"presence\":\"unknown\"}\n")},
         PresenceOutcome::Unknown,
         "outcome=answered events=2 data_frames=1 reply_bytes=23 producer=decoded_reply"},
        {"a bare end",
         {Step::end()},
         PresenceOutcome::Unknown,
         "outcome=eof_without_reply events=1 data_frames=0 reply_bytes=0 producer=stream_eof"},
        {"busy",
         {Step::data("{\"presence\":\"bu"), Step::data("sy\"}\n")},
         PresenceOutcome::Busy,
         "outcome=answered events=2 data_frames=2 reply_bytes=20 producer=decoded_reply"},
        {"silence",
         {},
         PresenceOutcome::PeerSilent,
         "outcome=peer_silent events=0 data_frames=0 reply_bytes=0 producer=no_decoded_reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        auto cl = client(1s);
        // Turns the trace on for the rest of this loop pass. It has to be in place before the
        // probe runs.
        store::RosterWaitScope tracing(true);
        ::testing::internal::CaptureStderr();
        auto outcome = presence_probe(cl, peer(), record);
        // Read before the assertions, because this call also ends the capture. A fatal assertion
        // that left the function earlier would leave the capture open, and gtest aborts when a
        // second one is started.
        const auto err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(presence_outcome_name(*outcome), presence_outcome_name(c.outcome));
        EXPECT_THAT(err, HasSubstr("stage=presence.reply"));
        EXPECT_THAT(err, HasSubstr(c.closing)) << err;
        EXPECT_THAT(err, HasSubstr("stage=presence.open_stream"));
    }
    // Untraced, the probe writes nothing and answers the same.
    FakeBroker broker(socket(), {});
    broker.script_stream(stream, {Step::data("{\"presence\":\"listening\"}\n")});
    auto cl = client(1s);
    // The same scope with false. The client is connected before the capture starts, so the empty
    // text checked below speaks for the probe alone.
    store::RosterWaitScope quiet(false);
    ::testing::internal::CaptureStderr();
    auto outcome = presence_probe(cl, peer(), record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PresenceOutcome::Listening);
}

TEST_F(XnodeRequest, RestRequestCountsItsDeadlineOnce) {
    const auto request = net::rest::rest_request("bob", net::rest::RestEvent::Wake, "op-9");
    {
        // Progress does not renew the REST wait: 4 chunks over 600 ms pass a 300 ms deadline.
        FakeBroker broker(socket(), {});
        // The chunks arrive at about 0, 200, 400 and 600 ms. Counted once from the start, 300 ms
        // run out between the second and the third. Were the deadline renewed, each 200 ms gap
        // would fit and the reply would be read.
        broker.script_stream(
            stream, {Step::data("{\"kind\""), Step::wait(200ms), Step::data(":\"rep"), Step::wait(200ms),
                     Step::data("ly\""), Step::wait(200ms),
                     Step::data(",\"outcome\":\"edge\",\"detail\":\"Suspended->Active\"}\n")});
        auto c = client(300ms);
        auto reading = rest_request(c, peer(), std::nullopt, request);
        ASSERT_FALSE(reading);
        // Here the timeout comes back as an error, unlike in wan_send, where it is one of the
        // outcomes.
        EXPECT_EQ(reading.error().kind, vyn::wire::IoError::Kind::TimedOut);
    }
    {
        FakeBroker broker(socket(), {});
        broker.script_stream(
            stream,
            {Step::data("{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Suspended->Active\"}\n")});
        auto c = client(1s);
        // An operation stamp is passed this time. The line expected below is built from the
        // request alone and shows no trace of the stamp, so the peer's line stays the same with or
        // without one.
        auto reading = rest_request(c, peer(), vyn::wire::OpStamp{7, vyn::wire::Minter::Cli}, request);
        ASSERT_TRUE(reading) << reading.error().text();
        EXPECT_EQ(*reading,
                  (net::rest::RestReading{net::rest::RestReading::Kind::Edge, "Suspended->Active"}));
        ASSERT_EQ(broker.stream_sends().size(), 1u);
        EXPECT_EQ(broker.stream_sends()[0].bytes,
                  "{\"kind\":\"request\",\"endpoint\":\"bob\",\"event\":\"wake\",\"op_id\":\"op-9\"}\n");
    }
    // A refusal is the stream's end without a line.
    FakeBroker broker(socket(), {});
    // The serving side ends the stream with no bytes when it refuses, so the asker gets no reason.
    // That is a reading of its own, Unanswered, and not an error.
    broker.script_stream(stream, {Step::end()});
    auto c = client(1s);
    auto reading = rest_request(c, peer(), std::nullopt, request);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->kind, net::rest::RestReading::Kind::Unanswered);
}

TEST(ReplyReadBudget, OnlyATimeoutBecomesTheDropLine) {
    // The budget text is put in front and the original message is kept in parentheses.
    auto timed_out = reply_read_budget_error(vyn::wire::IoError::timed_out("read timed out"));
    EXPECT_EQ(timed_out.text(),
              "peer reply-read: no progress within budget — dropping peer (read timed out)");
    // Errors of another kind pass through with text and kind unchanged, so a caller that branches
    // on the kind still sees BrokenPipe.
    auto other = reply_read_budget_error(vyn::wire::IoError::broken_pipe("gone"));
    EXPECT_EQ(other.text(), "gone");
    EXPECT_EQ(other.kind, vyn::wire::IoError::Kind::BrokenPipe);
}

}  // namespace
}  // namespace vyn::net::xnode::request_test
