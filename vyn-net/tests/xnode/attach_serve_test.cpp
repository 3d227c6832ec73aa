// The live attach server against a scripted broker, in a home of the test's
// own: admission by intent, what reaches the peer and the broker in each
// phase, the client policies, the gap resume and its notice, and the end of
// the stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "attach_broker.hpp"
#include "vyn/net/xnode/attach_serve.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::xnode::attach_test {
namespace {

using namespace std::chrono_literals;
namespace at = net::attach;
using B = AttachBroker;
using vw::SubscribeOutcome;

const std::string peer(64, 'b');
// The stream and session numbers differ, so a server that confused the two would fail the checks
// on what it sends.
constexpr std::uint64_t stream = 11;
constexpr std::uint64_t session = 7;

// The encoded record ends with its newline, so several can be joined into one data step and still
// be told apart by the reader.
std::string line(const at::AttachRecord& record) {
    return net::wire::ndjson_encode_line(record);
}
// Names the endpoint that serve() lists as hosted. The session number and from_seq keep their
// defaults, and a test that needs others sets them on the result.
at::Request request(at::AttachIntent intent, std::uint64_t gen = 0,
                    std::optional<at::AttachClientIdentity> client = std::nullopt) {
    at::Request r;
    r.intent = intent;
    r.endpoint_id = "e";
    r.gen = gen;
    r.client = std::move(client);
    return r;
}

// Each test gets a temporary home with a node key and an access store, and a socket in a second
// temporary directory. serve() does one complete run, from the broker's start until its
// connections have closed, and copies what was recorded into a Served, so the checks work on
// finished data and no thread is left running.
class AttachServe : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store::node_key_load_or_create_at(store::node_key_path_in(home_.path)));
        close_surface(std::nullopt);
    }
    // Starts from the default store each time and overwrites the saved one, so a call replaces an
    // earlier closure and does not add to it. With nullopt no surface is closed.
    void close_surface(std::optional<std::string> surface) {
        auto s = policy::access::access_store_default();
        s.version = 2;
        if (surface) s.node.modes.per_surface[*surface] = policy::access::AccessMode::Closed;
        ASSERT_TRUE(policy::access::access_store_save_at(s, store::access_path_in(home_.path)));
    }
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    struct Served {
        std::expected<AttachOutcome, AttachError> outcome = AttachOutcome{};
        std::vector<B::StreamSend> sends;  // on the stream, in order
        std::vector<std::string> inputs;   // what reached the broker's input
        std::vector<vw::Json> subscribes;
        std::vector<vw::Json> unsubscribes;
        std::vector<std::chrono::steady_clock::time_point> subscribed_at;
        std::vector<AttachRestEvent> rests;
        std::vector<std::string> trace;
        std::string err;
    };

    // Runs attach_serve with a script; `build` adds steps once the broker exists.
    Served serve(const std::function<std::vector<B::Step>(B&)>& build, std::optional<at::AttachRecord> first,
                 std::optional<std::uint64_t> resolved = session,
                 std::vector<vw::SessionInfo> sessions = {{session, "e", 0, {}, {}, "", 0}}) {
        // Made before the steps, since data() and eof() need this broker's stream id and its
        // running sequence number.
        B broker(socket(), std::move(sessions), stream);
        // Must come before the client connects, because the player starts as soon as the stream
        // subscription is read.
        broker.script(build(broker));
        Served out;
        AttachServeEnv env;
        env.broker_socket = socket();
        // The callbacks write into `out` by reference; it is declared before env and outlives the
        // attach_serve call that uses them.
        env.rest_event = [&](std::string_view endpoint, AttachRestEvent event) {
            EXPECT_EQ(endpoint, "e");
            out.rests.push_back(event);
        };
        env.log = [&](std::string_view l) { out.trace.emplace_back(l); };
        {
            // The client lives in an inner scope so that its connection is closed before the wait
            // for drained(), which would otherwise run out its five seconds.
            auto client = vw::broker_connect_with_reader(socket(), 0, 5s, /*quiet=*/true);
            EXPECT_TRUE(client);
            ::testing::internal::CaptureStderr();
            out.outcome = attach_serve(*client, env, stream, "e", peer, 0, resolved, first);
            // Standard error is captured because a refusal is reported there. The capture is taken
            // back right after the call, since googletest allows one at a time.
            out.err = ::testing::internal::GetCapturedStderr();
        }
        // Stream sends travel on a connection of their own and may still be unread when
        // attach_serve returns. Reading the records before both ends have closed could miss the
        // last ones.
        EXPECT_TRUE(test_support::eventually([&] { return broker.drained(); }, 5s));
        for (const auto& s : broker.sends())
            out.sends.push_back(s);
        // Packs the text, the op id and the minter into one string, so order and content are
        // checked together: input "a" with op id 1 from "rc" becomes "a#1/rc".
        for (const auto& r : broker.serving_requests("input"))
            out.inputs.push_back(proto::b64_decode(r.at("data_b64").get<std::string>()).value_or("?") + "#" +
                                 std::to_string(r.at("op_id").get<std::uint64_t>()) + "/" +
                                 r.at("minter").get<std::string>());
        // The kind is compared whole, so the `net-stream-subscribe` that opens the stream is not
        // counted among these.
        out.subscribes = broker.serving_requests("subscribe");
        out.unsubscribes = broker.serving_requests("unsubscribe");
        out.subscribed_at = broker.serving_request_times("subscribe");
        return out;
    }

    // Turns the sends into words for comparing. "exit+finish" means that the record and the end of
    // the stream came in a single send, while "<finish>" is an end sent by itself with no bytes.
    static std::vector<std::string> kinds(const Served& s) {
        std::vector<std::string> out;
        for (const auto& send : s.sends) {
            if (send.bytes.empty()) {
                out.push_back(send.finish ? "<finish>" : "<empty>");
                continue;
            }
            auto record = net::wire::ndjson_decode_line<at::AttachRecord>(send.bytes);
            out.push_back(record ? std::string(at::attach_record_word(*record)) + (send.finish ? "+finish" : "")
                                 : "<bad>");
        }
        return out;
    }

    test_support::TempDir home_;
    test_support::TempDir runtime_;
    // Must stay below home_: members are built in the order of declaration, and this one reads
    // home_'s path.
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
};

// Closing the surface refuses control but still lets a viewer in, and both are tried under the
// same store.
TEST_F(AttachServe, AViewerIsAdmittedOnRcViewAndItsInputIsDropped) {
    close_surface("RC_ATTACH");
    const at::AttachClientIdentity old_windows{"0.62.9", "windows"};
    auto viewer = serve(
        [&](B& b) {
            // Input is sent in both phases, once while the subscribe is unanswered and once after
            // the viewer has been admitted. Neither may reach the broker, so holding early input
            // must not turn into forwarding it.
            return std::vector<B::Step>{
                B::await("subscribe"),
                b.data(line(at::Input{proto::b64_encode("early"), 1})),
                B::subscribed(session, SubscribeOutcome::viewer()),
                b.data(line(at::Input{proto::b64_encode("late"), 2}) + line(at::Resize{50, 100})),
                B::output(session, 0, "hi"),
                B::event<vw::kind::Exit>(vw::ExitEvent{session, 3}),
            };
        },
        request(at::AttachIntent::Viewer, 0, old_windows));
    ASSERT_TRUE(viewer.outcome) << viewer.outcome.error().text();
    EXPECT_EQ(attach_outcome_debug(*viewer.outcome), "Exited(Some(3))");
    EXPECT_THAT(kinds(viewer), ::testing::ElementsAre("client_policy", "output", "exit+finish"));
    // The client's version and platform would earn two policies under control. A viewer gets none,
    // but the record is still sent, with an empty list.
    EXPECT_EQ(viewer.sends[0].bytes, "{\"kind\":\"client_policy\",\"policies\":[]}\n");
    EXPECT_EQ(viewer.sends[1].bytes, "{\"kind\":\"output\",\"seq\":0,\"data_b64\":\"aGk=\"}\n");
    EXPECT_TRUE(viewer.inputs.empty());
    ASSERT_EQ(viewer.subscribes.size(), 1u);
    EXPECT_EQ(viewer.subscribes[0].at("intent"), "viewer");
    EXPECT_EQ(viewer.subscribes[0].at("by"), peer);
    EXPECT_TRUE(viewer.rests.empty());  // a viewer moves no rest state
    EXPECT_THAT(viewer.trace, ::testing::ElementsAre("ATTACH_INTENT_CHOSEN: site=serve_dispatch session=7 "
                                                     "intent=viewer from_seq=0 gen=0 coded=false"));

    // The same closed surface refuses control, with no record at all.
    auto refused = serve([](B&) { return std::vector<B::Step>{}; }, request(at::AttachIntent::Control));
    ASSERT_TRUE(refused.outcome);
    EXPECT_EQ(refused.outcome->kind, AttachOutcome::Kind::Refused);
    EXPECT_THAT(kinds(refused), ::testing::ElementsAre("<finish>"));
    // The refusal comes before the broker is asked for the session, so the empty script is enough.
    EXPECT_TRUE(refused.subscribes.empty());
    EXPECT_THAT(refused.err, ::testing::HasSubstr("ACCESS_REFUSED RC_ATTACH to e from " + peer));
}

// Follows a controller through both phases: input held until the broker answers, then input passed
// straight on.
TEST_F(AttachServe, AControllerGetsItsEarlyInputInOrderAndItsPolicies) {
    const at::AttachClientIdentity old_windows{"0.62.9", "windows"};
    const auto opener = request(at::AttachIntent::Control, 77, old_windows);
    auto served = serve(
        [&](B& b) {
            // "a" and "b" come while the subscribe is unanswered and must be held, then forwarded
            // in order. "c" is sent after both have arrived, so it takes the direct way. The last
            // await keeps the end of the stream from overtaking it.
            return std::vector<B::Step>{
                B::await("subscribe"),
                // The stream is read from its start: the opener comes again and is not dispatched twice.
                b.data(line(opener) + line(at::Input{proto::b64_encode("a"), 1})),
                b.data(line(at::Input{proto::b64_encode("b"), 2})),
                B::subscribed(session, SubscribeOutcome::controller(), "taking its controls. x"),
                B::await("input", 2),
                b.data(line(at::Input{proto::b64_encode("c"), 3})),
                B::await("input", 3),
                b.eof(),
            };
        },
        opener);
    ASSERT_TRUE(served.outcome) << served.outcome.error().text();
    EXPECT_EQ(served.outcome->kind, AttachOutcome::Kind::Detached);
    EXPECT_THAT(served.inputs, ::testing::ElementsAre("a#1/rc", "b#2/rc", "c#3/rc"));
    // The note that came with the Subscribed reply goes to the peer as a notice, ahead of the
    // policies. The final send is empty because a detach has no record of its own.
    EXPECT_THAT(kinds(served), ::testing::ElementsAre("notice", "client_policy", "<finish>"));
    auto policy = net::wire::ndjson_decode_line<at::AttachRecord>(served.sends[1].bytes);
    ASSERT_TRUE(policy);
    EXPECT_EQ(std::get<at::ClientPolicy>(*policy).policies, attach_client_policies());
    ASSERT_EQ(served.subscribes.size(), 1u);
    EXPECT_EQ(served.subscribes[0].at("intent"), "control");
    EXPECT_EQ(served.subscribes[0].at("gen"), 77);
    // When the client leaves, the session is given up under the same gen it was taken with.
    ASSERT_EQ(served.unsubscribes.size(), 1u);
    EXPECT_EQ(served.unsubscribes[0].at("gen"), 77);
    // The rest state is moved twice, once on admission and once when the controller goes, however
    // much input passes in between.
    EXPECT_THAT(served.rests, ::testing::ElementsAre(AttachRestEvent::Wake, AttachRestEvent::ControllerGone));
}

TEST_F(AttachServe, InputThatCameBeforeTheSubscriptionOutlivesTheClientsEnd) {
    // Piped into rc: typed, and the stream ended, before the broker answered.
    const auto opener = request(at::AttachIntent::Control, 78, std::nullopt);
    auto served = serve(
        [&](B& b) {
            // The pause lets the server read the end of the stream before the subscription is
            // answered. A server that stopped at that end would lose the held line; it has to wait
            // for the answer, forward the input and then unsubscribe.
            return std::vector<B::Step>{
                B::await("subscribe"),
                b.data(line(opener) + line(at::Input{proto::b64_encode("ls\r"), 4})),
                b.eof(),
                B::pause(std::chrono::milliseconds(50)),
                B::subscribed(session, SubscribeOutcome::controller()),
            };
        },
        opener);
    ASSERT_TRUE(served.outcome) << served.outcome.error().text();
    EXPECT_EQ(served.outcome->kind, AttachOutcome::Kind::Detached);
    EXPECT_THAT(served.inputs, ::testing::ElementsAre("ls\r#4/rc"));
    EXPECT_EQ(served.unsubscribes.size(), 1u);
}

TEST_F(AttachServe, ClientPoliciesFollowPlatformVersionAndIntent) {
    using I = at::AttachIntent;
    struct Case {
        at::AttachClientIdentity client;
        I intent;
        std::size_t rows;
    };
    // Version 0.62.9 gets two rows on windows for control and take, one on linux, and none as a
    // viewer. 0.63.0 gets none. The last three are not three plain numbers (two parts, a leading
    // zero, four parts) and get none either.
    const Case cases[] = {
        {{"0.62.9", "windows"}, I::Control, 2}, {{"0.62.9", "windows"}, I::Take, 2},
        {{"0.62.9", "linux"}, I::Control, 1},   {{"0.62.9", "windows"}, I::Viewer, 0},
        {{"0.63.0", "windows"}, I::Control, 0}, {{"0.63", "windows"}, I::Control, 0},
        {{"0.063.0", "windows"}, I::Control, 0}, {{"1.2.3.4", "windows"}, I::Control, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attach_policies_for(c.client, c.intent).size(), c.rows) << c.client.version << c.client.platform;
    const auto linux_rows = attach_policies_for({"0.62.9", "linux"}, I::Control);
    ASSERT_EQ(linux_rows.size(), 1u);
    // The row linux keeps is the second of the full list, so the order of attach_client_policies()
    // matters here.
    EXPECT_EQ(linux_rows[0], attach_client_policies()[1]);
}

// The first gap is mended by subscribing again from the first missing record. A second gap at that
// same place shows that the record can no longer be had, and the controller is ended.
TEST_F(AttachServe, AGapResumesOnceAndASecondGapAtThePointEndsWithTheNotice) {
    auto served = serve(
        [&](B&) {
            // The request starts at 10, so 10 and 11 are passed on and 12 is due. 15 is a gap: "z"
            // is held back and the server subscribes again from 12. The broker then answers with
            // 13, so 12 is still missing and the stream ends with floor 12.
            return std::vector<B::Step>{
                B::await("subscribe"),
                B::subscribed(session, SubscribeOutcome::controller()),
                B::output(session, 10, "x"),
                B::output(session, 11, "y"),
                B::output(session, 15, "z"),
                B::await("subscribe", 2),
                B::subscribed(session, SubscribeOutcome::controller()),
                B::output(session, 13, "w"),
            };
        },
        [] {
            auto r = request(at::AttachIntent::Control, 5);
            r.from_seq = 10;
            return r;
        }());
    ASSERT_FALSE(served.outcome);
    EXPECT_EQ(served.outcome.error().kind, AttachError::Kind::ControllerIrrecoverablyBehind);
    EXPECT_EQ(served.outcome.error().floor, 12u);
    EXPECT_EQ(served.outcome.error().text(),
              "controller fell irrecoverably behind the live ring at seq 12 (dropped frames rolled out of the ring)");
    ASSERT_EQ(served.subscribes.size(), 2u);
    // The resume asks for the record that was due, not for the one that revealed the gap, and
    // keeps the first subscription's intent and gen.
    EXPECT_EQ(served.subscribes[1].at("from_seq"), 12);
    EXPECT_EQ(served.subscribes[1].at("intent"), "control");
    EXPECT_EQ(served.subscribes[1].at("gen"), 5);
    // This opener names no client, so no client_policy record comes before the output.
    EXPECT_THAT(kinds(served), ::testing::ElementsAre("output", "output", "output+finish"));
    auto notice = net::wire::ndjson_decode_line<at::AttachRecord>(served.sends[2].bytes);
    ASSERT_TRUE(notice);
    const auto& out = std::get<at::Output>(*notice);
    // The notice is sent as ordinary output under the missing number, so the peer sees 10, 11, 12
    // with no hole.
    EXPECT_EQ(out.seq, 12u);
    EXPECT_EQ(proto::b64_decode(out.data_b64).value(), attach_behind_notice());
    EXPECT_EQ(attach_behind_notice().size(), 80u);
    EXPECT_THAT(served.trace, ::testing::Contains("ATTACH_INTENT_CHOSEN: site=gap_resume session=7 intent=control "
                                                  "from_seq=12 gen=5"));
    // The resume adds no second Wake: to the rest state it is still one controller.
    EXPECT_THAT(served.rests, ::testing::ElementsAre(AttachRestEvent::Wake, AttachRestEvent::ControllerGone));
}

TEST_F(AttachServe, ARequestReachesOnlyTheStreamsOwnEndpoint) {
    // Addressed by session number: a second request naming another endpoint's session is refused.
    const std::vector<vw::SessionInfo> sessions{{session, "e", 0, {}, {}, "", 0}, {9, "other", 0, {}, {}, "", 0}};
    // The endpoint is cleared so that the session number alone addresses the request. 7 belongs to
    // the stream's endpoint "e", 9 to "other".
    auto first = request(at::AttachIntent::Viewer);
    first.endpoint_id.reset();
    first.session_id = session;
    auto second = first;
    second.session_id = 9;
    auto served = serve(
        [&](B& b) {
            // The opener comes round again at the start of the stream and is skipped; the request
            // after it names session 9 and ends the stream, although the viewer had already been
            // admitted.
            return std::vector<B::Step>{B::await("subscribe"), B::subscribed(session, SubscribeOutcome::viewer()),
                                        b.data(line(first) + line(second))};
        },
        first, std::nullopt, sessions);
    ASSERT_TRUE(served.outcome) << served.outcome.error().text();
    EXPECT_EQ(served.outcome->kind, AttachOutcome::Kind::Refused);
    ASSERT_EQ(served.subscribes.size(), 1u);
    EXPECT_EQ(served.subscribes[0].at("session_id"), session);
    EXPECT_THAT(kinds(served), ::testing::ElementsAre("<finish>"));

    // A stream that starts with another record waits for a request; busy ends it unserved.
    auto busy = serve(
        [&](B& b) {
            // The opening resize does not cause a subscribe. The take request behind it does, and
            // the busy answer ends the stream with an empty finish.
            return std::vector<B::Step>{b.data(line(at::Resize{1, 2}) + line(request(at::AttachIntent::Take))),
                                        B::await("subscribe"),
                                        B::subscribed(session, SubscribeOutcome::busy_controlled("someone"))};
        },
        at::AttachRecord{at::Resize{1, 2}});
    ASSERT_TRUE(busy.outcome);
    EXPECT_EQ(busy.outcome->kind, AttachOutcome::Kind::Refused);
    ASSERT_EQ(busy.subscribes.size(), 1u);
    EXPECT_EQ(busy.subscribes[0].at("intent"), "take");
    EXPECT_THAT(kinds(busy), ::testing::ElementsAre("<finish>"));
}

TEST_F(AttachServe, EvictedViewersComeBackAtTheLiveEdgeAtMostFiveTimesASecond) {
    auto served = serve(
        [&](B&) {
            // The two evictions are about 50 ms apart, but at five a second the subscriptions they
            // cause must be 200 ms apart, so the third subscribe has to be held back. The eviction
            // of the neighbouring session must not cause a fourth.
            return std::vector<B::Step>{
                B::await("subscribe"), B::subscribed(session, SubscribeOutcome::viewer()),
                B::event<vw::kind::ViewerEvicted>(vw::ViewerEvictedEvent{session}),
                B::pause(50ms),
                B::event<vw::kind::ViewerEvicted>(vw::ViewerEvictedEvent{session}),
                B::event<vw::kind::ViewerEvicted>(vw::ViewerEvictedEvent{session + 1}),  // not ours
                B::await("subscribe", 3),
                B::output(session, 900, "live"),
                B::event<vw::kind::Displaced>(vw::DisplacedEvent{session, "x"}),
            };
        },
        request(at::AttachIntent::Viewer));
    ASSERT_TRUE(served.outcome) << served.outcome.error().text();
    EXPECT_EQ(served.outcome->kind, AttachOutcome::Kind::Displaced);
    ASSERT_EQ(served.subscribes.size(), 3u);
    // An evicted viewer does not ask for what it missed. That is why the jump to sequence 900 is
    // passed on as plain output and not taken for a gap.
    EXPECT_EQ(served.subscribes[1].at("from_seq"), vw::live_only_from_seq);
    EXPECT_EQ(served.subscribes[2].at("from_seq"), vw::live_only_from_seq);
    // Times the broker read the requests at: on a loaded machine the first may
    // be read later after its writing than the second, by tens of
    // milliseconds; without the gap the two come within a millisecond.
    EXPECT_GE(served.subscribed_at[2] - served.subscribed_at[1], 150ms);
    EXPECT_THAT(kinds(served), ::testing::ElementsAre("output", "displaced+finish"));
}

TEST_F(AttachServe, AStreamNamingNoHostedSessionEndsUnserved) {
    // Three ways to miss the one hosted session, which is 7 on "e": an unknown endpoint with
    // session 0, an unknown number, and neither of the two. They are given as raw JSON because
    // attach_stream_serve takes the opener undecoded.
    const nlohmann::ordered_json openers[] = {
        {{"kind", "request"}, {"session_id", 0}, {"from_seq", 0}, {"endpoint_id", "ghost"}},
        {{"kind", "request"}, {"session_id", 99}, {"from_seq", 0}},
        {{"kind", "request"}, {"from_seq", 0}},
    };
    for (const auto& opener : openers) {
        // A new broker for each opener, so the counts below start from nothing. The one before is
        // destroyed at the end of its turn, which frees the socket path for this one.
        B broker(socket(), {{session, "e", 0, {}, {}, "", 0}}, stream);
        std::expected<std::string, AttachError> note = std::string();
        {
            auto client = vw::broker_connect_with_reader(socket(), 0, 5s, /*quiet=*/true);
            ASSERT_TRUE(client);
            note = attach_stream_serve(*client, AttachServeEnv{socket(), {}, {}, 200ms}, stream, peer, 0, opener);
        }
        // A refusal is a normal end with a note, not an error.
        ASSERT_TRUE(note) << note.error().text();
        EXPECT_EQ(*note, "attach refused: unlabeled/unknown session") << opener.dump();
        // The finishing send arrives on the other connection, so it may be recorded a little after
        // the call has returned.
        EXPECT_TRUE(test_support::eventually([&] { return broker.sends().size() == 1; }, 2s));
        const auto sends = broker.sends();
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].bytes, "");
        EXPECT_TRUE(sends[0].finish);
        EXPECT_TRUE(broker.serving_requests("subscribe").empty());
    }
}

}  // namespace
}  // namespace vyn::net::xnode::attach_test
