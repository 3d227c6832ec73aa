#include "vyn/wire/broker_requests.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>
#include <thread>

#include "fake_broker.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"

namespace vyn::wire::requests_test {
namespace {

using testing::FakeBroker;
using ::testing::HasSubstr;
using testing::TempRuntime;
using namespace std::chrono_literals;

Json output(std::uint64_t session, std::uint64_t seq, std::string_view bytes = "x") {
    return Json{{"session_id", session}, {"seq", seq}, {"data_b64", proto::b64_encode(bytes)}};
}

// Key order aside: a frame read back no longer shows it.
nlohmann::json plain(const Json& j) {
    return nlohmann::json::parse(j.dump());
}

SubscribeReq subscribe_req(std::uint64_t session_id, std::uint64_t from_seq) {
    SubscribeReq req;
    req.session_id = session_id;
    req.from_seq = from_seq;
    return req;
}

class Requests : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = broker_connect(broker.name(), 1);
        ASSERT_TRUE(c.has_value());
        client.emplace(std::move(*c));
        broker.accept();
    }
    // The request as the broker received it.
    Envelope received() { return broker.next(); }

    TempRuntime rt;
    FakeBroker broker;
    std::optional<BrokerClient> client;
};

TEST_F(Requests, InputAndResizeNeedAnActiveSessionAndSendNothingWithout) {
    auto input = broker_input(*client, "ls", std::nullopt);
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error().kind, IoError::Kind::NotFound);
    EXPECT_EQ(input.error().text(), "no active session");
    auto resize = broker_resize(*client, 24, 80);
    ASSERT_FALSE(resize.has_value());
    EXPECT_EQ(resize.error().text(), "no active session");
    EXPECT_TRUE(broker.silent());
}

TEST_F(Requests, SpawnMakesTheSessionActiveForInput) {
    broker.send("output", output(2, 0));  // an event before the reply is discarded,
    broker.send("spawn-conflict", Json{{"endpoint", "e"}, {"session_id", 1}});  // as is a conflict
    broker.send("spawned", Json{{"session_id", 9}, {"pid", 4242}});
    SpawnReq req;
    req.program = "sh";
    req.endpoint = "alpha";
    auto spawned = broker_spawn(*client, req);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
    EXPECT_EQ(spawned->session_id, 9u);
    EXPECT_EQ(spawned->pid, 4242u);
    EXPECT_EQ(output_seq(*client), 1u);  // the discarded output still moved the counter
    EXPECT_EQ(received().kind, "spawn");

    ASSERT_TRUE(broker_input(*client, "ls\r", OpStamp{7, Minter::Cli}).has_value());
    ASSERT_TRUE(broker_input_no_ack(*client, "q", std::nullopt).has_value());
    ASSERT_TRUE(broker_resize(*client, 30, 100).has_value());
    auto in = received();
    EXPECT_EQ(in.kind, "input");
    EXPECT_EQ(
        plain(in.payload),
        plain(Json{{"session_id", 9}, {"data_b64", "bHMN"}, {"op_id", 7}, {"minter", "cli"}, {"ack", true}}));
    EXPECT_EQ(plain(received().payload),
              plain(Json{{"session_id", 9}, {"data_b64", "cQ=="}, {"ack", false}}));
    EXPECT_EQ(plain(received().payload), plain(Json{{"session_id", 9}, {"rows", 30}, {"cols", 100}}));
}

TEST_F(Requests, SpawnFreshConflictLeavesTheSessionAlone) {
    broker.send("spawn-conflict", Json{{"endpoint", "alpha"}, {"session_id", 3}});
    auto fresh = broker_spawn_fresh(*client, SpawnReq{});
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(std::get<SpawnConflict>(*fresh).session_id, 3u);
    EXPECT_FALSE(client->session.active);
    broker.send("spawned", Json{{"session_id", 4}});
    fresh = broker_spawn_fresh(*client, SpawnReq{});
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(client->session, SessionSlot::session(4));
}

TEST_F(Requests, ErrorRepliesAreWordedPerRequest) {
    struct Case {
        std::function<std::expected<void, IoError>()> call;
        std::string text;
    };
    auto drop = [](auto r) -> std::expected<void, IoError> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    std::vector<Case> cases{
        {[&] { return drop(broker_net_status(*client)); }, "no network host"},
        {[&] { return drop(broker_sessions(*client)); }, "no network host"},
        {[&] { return drop(broker_endpoint_input(*client, "e", "hi", false)); }, "no network host"},
        {[&] { return drop(broker_seal_ceremony(*client, "e", "s", "c", std::nullopt)); },
         "this node's daemon does not know how to run a seal ceremony (no network host) — it predates the "
         "ceremony "
         "verb. Restart the daemon onto the current build: `vyn node stop`, then `vyn node start` (an "
         "operator stop "
         "is lifted only by an explicit start)."},
        {[&] { return drop(broker_seal_enroll(*client, SealEnrollReq{})); },
         "this node's daemon does not know how to enroll an authenticator (no network host) — it predates "
         "the "
         "enrollment verb. Restart the daemon onto the current build: `vyn node stop`, then `vyn node start` "
         "(an "
         "operator stop is lifted only by an explicit start)."},
        {[&] { return drop(broker_bring_up(*client, "e", std::nullopt)); },
         "this node's daemon does not know how to bring the engine room up (no network host) — it predates "
         "the "
         "bring-up verb. Restart the daemon onto the current build: `vyn node stop`, then `vyn node start` "
         "(an "
         "operator stop is lifted only by an explicit start)."},
    };
    for (const Case& c : cases) {
        broker.send("error", Json{{"message", "no network host"}});
        auto r = c.call();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, IoError::Kind::Other);
        EXPECT_EQ(r.error().text(), c.text);
        (void)received();
    }
}

TEST_F(Requests, RawWaitsTreatErrorAsAnOlderBroker) {
    broker.send("output", output(1, 5));  // raw waits apply no numbering: no gap here
    broker.send("error", Json{{"message", "unknown command kind \"broker-image\""}});
    auto image = broker_image(*client);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    EXPECT_FALSE(*image);
    EXPECT_EQ(output_seq(*client), 0u);

    broker.send("broker-image-reply",
                Json{{"version", "0.70.0"}, {"supervisor_pid", nullptr}, {"broker_pid", 12}});
    auto version = broker_image_version(*client, std::nullopt);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, "0.70.0");

    broker.send("stall-evicts-reply", Json{{"count", 2}, {"last_ms", 99}});
    auto evicts = broker_stall_evicts(*client);
    ASSERT_TRUE(evicts && *evicts);
    EXPECT_EQ((*evicts)->count, 2u);

    broker.send("error", Json{{"message", "no"}});
    auto coordinator = broker_coordinator_image(*client);
    ASSERT_TRUE(coordinator.has_value());
    EXPECT_FALSE(*coordinator);

    broker.send("error", Json{{"message", "no"}});
    auto announced = broker_coordinator_image_announce(*client, 3);
    ASSERT_TRUE(announced.has_value());
    EXPECT_FALSE(*announced);
    broker.send("coordinator-image-announce-reply", Json{{"accepted", true}});
    announced = broker_coordinator_image_announce(*client, 4);
    ASSERT_TRUE(announced.has_value());
    EXPECT_TRUE(*announced);

    for (int i = 0; i < 4; ++i)
        (void)received();
    auto announce = received();
    EXPECT_EQ(announce.kind, "coordinator-image-announce");
    EXPECT_EQ(plain(announce.payload), plain(Json{{"version", "0.70.0"}, {"generation", 3}}));
}

TEST_F(Requests, AdapterApplyEndsWithAppliedOrTheRefusal) {
    broker.send("applied", nullptr);
    EXPECT_TRUE(broker_adapter_apply(*client, AdapterApplyReq{"a", "/s", "/i"}).has_value());
    broker.send("error", Json{{"message", "staging dir missing"}});
    auto refused = broker_adapter_apply(*client, AdapterApplyReq{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "staging dir missing");
    broker.send("error", Json{{"text", "?"}});
    refused = broker_adapter_apply(*client, AdapterApplyReq{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "adapter apply failed");
}

TEST_F(Requests, SubscribeVariantsSetTheOutputTracking) {
    ASSERT_TRUE(broker_subscribe_control(*client, 4, 0).has_value());
    EXPECT_EQ(plain(received().payload),
              plain(Json{{"session_id", 4}, {"from_seq", 0}, {"intent", "control"}, {"gen", 0}}));
    auto first = brain_accept_envelope(*client, envelope_new("output", output(4, 77)));
    ASSERT_TRUE(first && *first);  // from 0: whatever comes first

    ASSERT_TRUE(broker_subscribe_control(*client, 4, 5).has_value());
    auto gap = brain_accept_envelope(*client, envelope_new("output", output(4, 6)));
    ASSERT_FALSE(gap.has_value());
    EXPECT_EQ(gap.error().text(), "output gap: got seq 6 want 5");

    ASSERT_TRUE(broker_subscribe(*client, subscribe_req(4, 9)).has_value());
    EXPECT_TRUE(client->output_seqs.empty());  // single-session tracking stays single

    ASSERT_TRUE(broker_subscribe_tail(*client, 6, "rc").has_value());
    EXPECT_EQ(client->session, SessionSlot::session(6));
    auto jump = brain_accept_envelope(*client, envelope_new("output", output(6, 1000)));
    ASSERT_TRUE(jump && *jump);

    ASSERT_TRUE(broker_subscribe(*client, subscribe_req(8, 3)).has_value());
    EXPECT_EQ(client->output_seqs.at(8), 3u);
    ASSERT_TRUE(broker_subscribe_viewer(*client, 11, 2, std::nullopt).has_value());
    EXPECT_EQ(client->output_seqs.at(11), 2u);

    (void)received();
    (void)received();
    EXPECT_EQ(
        plain(received().payload),
        plain(Json{
            {"session_id", 6}, {"from_seq", UINT64_MAX}, {"intent", "viewer"}, {"by", "rc"}, {"gen", 0}}));
}

TEST_F(Requests, AdoptingSessionsTracksEachFromItsResumePoint) {
    broker.send("sessions-reply",
                Json{{"sessions", Json::array({Json{{"session_id", 3}, {"resume_seq", 10}},
                                               Json{{"session_id", 1}, {"resume_seq", 0}}})}});
    auto ids = broker_adopt_sessions(*client);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(client->output_seqs, (std::map<std::uint64_t, std::uint64_t>{{1, 0}, {3, 10}}));
}

// The question after one endpoint's session names it, and the answer is that
// endpoint's row even from a broker that lists every session.
TEST_F(Requests, TheSessionOfAnEndpointIsAskedByNameAndPickedFromTheAnswer) {
    const Json rows = Json::array({Json{{"session_id", 3}, {"endpoint", "x"}, {"pid", 30}},
                                   Json{{"session_id", 4}, {"endpoint", "y"}, {"pid", 40}}});
    broker.send("sessions-reply", Json{{"sessions", rows}});
    auto found = broker_session_of(*client, "y");
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->session_id, 4u);
    EXPECT_EQ((*found)->pid, std::optional<std::uint32_t>(40));
    auto asked = received();
    EXPECT_EQ(asked.kind, "sessions");
    EXPECT_EQ(plain(asked.payload), plain(Json{{"endpoint", "y"}}));

    broker.send("sessions-reply", Json{{"sessions", rows}});
    auto missing = broker_session_of(*client, "z");
    ASSERT_TRUE(missing.has_value()) << missing.error().text();
    EXPECT_FALSE(missing->has_value());
    (void)received();

    // A plain listing asks for every session.
    broker.send("sessions-reply", Json{{"sessions", rows}});
    ASSERT_TRUE(broker_sessions(*client).has_value());
    EXPECT_EQ(plain(received().payload), plain(Json::object()));
}

TEST_F(Requests, StreamSendWaitsOnlyWithAStampAndOnlyForItsOwnId) {
    broker.send("net-sent", Json{{"stream_id", 1}, {"op_id", 4}, {"applied_now", true}});
    broker.send("net-sent", Json{{"stream_id", 1}, {"op_id", 5}, {"applied_now", false}});
    auto sent = broker_net_stream_send(*client, 1, "abc", OpStamp{5, Minter::Pump}, true);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    ASSERT_TRUE(*sent);
    EXPECT_EQ((*sent)->op_id, 5u);
    EXPECT_FALSE((*sent)->applied_now);
    EXPECT_EQ(
        plain(received().payload),
        plain(Json{
            {"stream_id", 1}, {"data_b64", "YWJj"}, {"op_id", 5}, {"minter", "pump"}, {"finish", true}}));

    // Unstamped: returns at once; the blocking carrier would hang if it read.
    auto unstamped = broker_net_stream_send(*client, 1, "", std::nullopt, false);
    ASSERT_TRUE(unstamped.has_value());
    EXPECT_FALSE(*unstamped);
    EXPECT_EQ(plain(received().payload), plain(Json{{"stream_id", 1}, {"data_b64", ""}, {"finish", false}}));
}

TEST_F(Requests, StreamCountersFollowSubscribeAndUnsubscribe) {
    ASSERT_TRUE(broker_net_stream_subscribe(*client, 2, 7).has_value());
    EXPECT_EQ(client->stream_seqs.at(2), 7u);
    broker.send("error", Json{{"message", "unknown stream"}});
    auto gone = broker_net_stream_unsubscribe(*client, 2);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text(), "unknown stream");
    EXPECT_FALSE(client->stream_seqs.contains(2));

    client->presence_seq = 40;
    ASSERT_TRUE(broker_net_presence_subscribe(*client).has_value());
    EXPECT_FALSE(client->presence_seq);
    (void)received();
    (void)received();
    EXPECT_EQ(plain(received().payload), plain(Json{{"from_seq", UINT64_MAX}}));

    broker.send("net-stream-retired", Json{{"stream_id", 2}, {"removed", true}});
    auto retired = broker_net_stream_retire(*client, 2);
    ASSERT_TRUE(retired.has_value());
    EXPECT_TRUE(*retired);
    EXPECT_EQ(plain(received().payload), plain(Json{{"stream_id", 2}, {"terminal", true}}));

    broker.send("net-stream-opened", Json{{"stream_id", 5}, {"conn_id", 1}});
    auto opened = broker_net_stream_open(*client, 1);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->stream_id, 5u);
    EXPECT_EQ(plain(received().payload), plain(Json{{"conn_id", 1}}));

    broker.send("net-stream-opener-reply", Json{{"stream_id", 5}, {"opener_b64", "aGk="}});
    auto opener = broker_net_stream_opener(*client, 5);
    ASSERT_TRUE(opener && *opener);
    EXPECT_EQ(**opener, "hi");
}

TEST_F(Requests, ListingIsTypedAndAnOpenCarriesItsLifetime) {
    broker.send("net-streams-reply", Json::parse(R"({"streams":[
        {"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0},
        {"stream_id":4,"conn_id":2,"remote_id_hex":"ab","next_seq":7,"finished":true,"initiated_locally":true,
         "floor_seq":3,"lifetime":"connection-bound"}]})"));
    auto streams = broker_net_streams(*client);
    ASSERT_TRUE(streams.has_value()) << streams.error().text();
    ASSERT_EQ(streams->size(), 2u);
    EXPECT_EQ((*streams)[0].lifetime, StreamLifetime::Durable);
    EXPECT_FALSE((*streams)[0].initiated_locally);
    EXPECT_EQ((*streams)[1].lifetime, StreamLifetime::ConnectionBound);
    EXPECT_EQ((*streams)[1].floor_seq, 3u);
    EXPECT_TRUE((*streams)[1].finished);
    EXPECT_EQ(received().kind, "net-streams");

    // A listing whose entry does not read fails the request; it is not half taken.
    broker.send("net-streams-reply", Json::parse(R"({"streams":[{"stream_id":1}]})"));
    auto bad = broker_net_streams(*client);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidData);
    EXPECT_THAT(bad.error().text(), HasSubstr("streams[0]"));
    (void)received();

    broker.send("net-stream-opened", Json{{"stream_id", 5}, {"conn_id", 1}});
    auto opened = broker_net_stream_open_with_lifetime(*client, 1, OpStamp{3, Minter::Rc},
                                                       StreamLifetime::ConnectionBound);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(plain(received().payload),
              plain(Json{{"conn_id", 1}, {"op_id", 3}, {"minter", "rc"}, {"lifetime", "connection-bound"}}));
}

// The brain's twice-a-second poll: both requests in one write, status first,
// and the status answer stands whether the listing is answered or refused.
TEST_F(Requests, StatusWithListingSendsBothAndReadsTheStatus) {
    for (const bool listing_refused : {false, true}) {
        SCOPED_TRACE(listing_refused ? "listing refused" : "listing answered");
        broker.send("net-status-reply", Json{{"enabled", true},
                                             {"node_id_hex", "ab"},
                                             {"addr", nullptr},
                                             {"conn_count", 2},
                                             {"streams_held", 0},
                                             {"stream_seats", 0}});
        if (listing_refused)
            broker.send("error", Json{{"message", "no listing here"}});
        else
            broker.send("sessions-reply", Json{{"sessions", Json::array()}});
        auto status = broker_net_status_then_sessions(*client);
        ASSERT_TRUE(status.has_value()) << status.error().text();
        EXPECT_TRUE(status->enabled);
        EXPECT_EQ(status->node_id_hex, "ab");
        EXPECT_EQ(status->conn_count, 2u);
        EXPECT_EQ(received().kind, "net-status");
        EXPECT_EQ(received().kind, "sessions");
        EXPECT_TRUE(broker.silent());
    }
    // A lost broker fails the poll: the brain then exits to be started again.
    broker.close();
    EXPECT_FALSE(broker_net_status_then_sessions(*client).has_value());
}

// The poll that leaves the listing's answer owed: the next poll takes it first, so
// neither an answer nor a refusal of the listing is read as the next status's answer.
TEST_F(Requests, OwedListingIsTakenByTheNextPollAnsweredOrRefused) {
    const auto status_reply = [&](std::uint64_t conns) {
        broker.send("net-status-reply", Json{{"enabled", true},
                                             {"node_id_hex", "ab"},
                                             {"addr", nullptr},
                                             {"conn_count", conns},
                                             {"streams_held", 0},
                                             {"stream_seats", 0}});
    };
    const auto listing_reply = [&](bool refused) {
        if (refused)
            broker.send("error", Json{{"message", "no listing here"}});
        else
            broker.send("sessions-reply", Json{{"sessions", Json::array()}});
    };
    bool owed = false;
    std::uint64_t round = 0;
    for (const bool refused : {false, true, true, false}) {
        SCOPED_TRACE(refused ? "listing refused" : "listing answered");
        ++round;
        // The previous listing's answer comes before the next status is asked.
        if (owed) {
            auto taken = broker_sessions_owed_take(*client);
            ASSERT_TRUE(taken.has_value()) << taken.error().text();
        }
        status_reply(round);
        auto status = broker_net_status_sessions_owed(*client);
        ASSERT_TRUE(status.has_value()) << status.error().text();
        EXPECT_EQ(status->conn_count, round);
        EXPECT_EQ(received().kind, "net-status");
        EXPECT_EQ(received().kind, "sessions");
        // Answered after the status was read, as a broker that restamps first does.
        listing_reply(refused);
        owed = true;
    }
    ASSERT_TRUE(broker_sessions_owed_take(*client).has_value());
    EXPECT_TRUE(broker.silent());
    // A lost broker fails the owed take as it fails the poll.
    status_reply(9);
    ASSERT_TRUE(broker_net_status_sessions_owed(*client).has_value());
    broker.close();
    EXPECT_FALSE(broker_sessions_owed_take(*client).has_value());
}

// The poll of a brain whose network is up leaves both answers owed: the next
// poll takes them in order, an event between them passed over, and only the
// status answer's refusal, a bad refusal or a lost broker fails it.
TEST_F(Requests, AFullyOwedPollTakesBothAnswersAtTheNext) {
    const Json status{{"enabled", true}, {"node_id_hex", "ab"}, {"addr", nullptr},
                      {"conn_count", 0}, {"streams_held", 0},   {"stream_seats", 0}};
    const Json listing{{"sessions", Json::array()}};
    const Json refused{{"message", "not now"}};
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, Json>> sent;  // what the broker writes for one poll
        bool status_ok;
        std::string status_error;  // text of a failed status take
    } cases[] = {
        {"both answered", {{"net-status-reply", status}, {"sessions-reply", listing}}, true, {}},
        {"an event first",
         {{"applied", Json{{"version", "9"}}}, {"net-status-reply", status}, {"sessions-reply", listing}},
         true, {}},
        {"listing refused", {{"net-status-reply", status}, {"error", refused}}, true, {}},
        {"status refused", {{"error", refused}, {"sessions-reply", listing}}, false, "not now"},
        {"refusal that does not read", {{"error", Json{{"text", 1}}}, {"sessions-reply", listing}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(broker_net_status_sessions_submit(*client).has_value());
        EXPECT_EQ(received().kind, "net-status");
        EXPECT_EQ(received().kind, "sessions");
        for (const auto& [word, payload] : c.sent) broker.send(word, payload);
        auto taken = broker_owed_answer_take(*client, "net-status-reply");
        EXPECT_EQ(taken.has_value(), c.status_ok) << (taken ? "" : taken.error().text());
        if (!taken && !c.status_error.empty()) {
            EXPECT_EQ(taken.error().kind, IoError::Kind::Other);
            EXPECT_EQ(taken.error().text(), c.status_error);
        }
        auto listed = broker_sessions_owed_take(*client);
        ASSERT_TRUE(listed.has_value()) << listed.error().text();
        EXPECT_TRUE(broker.silent());
    }
    ASSERT_TRUE(broker_net_status_sessions_submit(*client).has_value());
    broker.close();
    EXPECT_FALSE(broker_owed_answer_take(*client, "net-status-reply").has_value());
}

// The brain's poll on its Polled connection: the owed answers, long come, are
// dropped unread (a listing that would not parse is no failure), while a
// refusal or an event between is read as before and a lost broker still fails.
TEST(PolledOwedAnswers, TheAnswersThatCameAreDroppedUnread) {
    TempRuntime rt;
    FakeBroker broker;
    auto client = broker_connect_polled(broker.name(), 1, 2s);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    broker.accept();
    const Json status{{"enabled", true}, {"node_id_hex", "ab"}, {"addr", nullptr},
                      {"conn_count", 0}, {"streams_held", 0},   {"stream_seats", 0}};
    const auto raw = [&](std::string_view body) {
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
        frame += body;
        ASSERT_TRUE(broker.conn().socket().write_all(std::as_bytes(std::span(frame)), {}).has_value());
    };
    ASSERT_TRUE(broker_net_status_sessions_submit(*client).has_value());
    broker.send("net-status-reply", status);
    raw(R"({"protocol_version":1,"kind":"sessions-reply","payload":{},"payload":{}})");
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(broker_owed_answer_take(*client, "net-status-reply").has_value());
    auto listed = broker_sessions_owed_take(*client);
    EXPECT_TRUE(listed.has_value()) << listed.error().text();

    ASSERT_TRUE(broker_net_status_sessions_submit(*client).has_value());
    broker.send("applied", Json{{"version", "9"}});
    broker.send("net-status-reply", status);
    broker.send("error", Json{{"message", "not now"}});
    EXPECT_TRUE(broker_owed_answer_take(*client, "net-status-reply").has_value());
    EXPECT_TRUE(broker_sessions_owed_take(*client).has_value());

    ASSERT_TRUE(broker_net_status_sessions_submit(*client).has_value());
    broker.send("error", Json{{"message", "not now"}});
    auto refused = broker_owed_answer_take(*client, "net-status-reply");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "not now");
    broker.close();
    EXPECT_FALSE(broker_owed_answer_take(*client, "sessions-reply").has_value());
}

TEST(RequestDeadline, AReplyThatNeverComesTimesOutTheWholeWait) {
    TempRuntime rt;
    FakeBroker broker;
    auto client = broker_connect_with_reader(broker.name(), 1, 300ms, true);
    ASSERT_TRUE(client.has_value());
    broker.accept();
    std::atomic<bool> stop{false};
    std::thread chatter([&] {  // events keep arriving: they do not extend the wait
        for (std::uint64_t seq = 0; !stop; ++seq) {
            if (!write_frame(broker.conn(), envelope_new("output", output(1, seq)))) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    auto started = std::chrono::steady_clock::now();
    auto status = broker_net_status(*client);
    auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    chatter.join();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(status.error().text(), "brain IPC read deadline elapsed");
    EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace vyn::wire::requests_test
