// The broker's network requests against a fake network host: the order of
// payload check, host check and operation; journaled dials and opens applied
// once per (minter, op id) and their replay after a restart; connection-bound
// streams and subscriptions undone at the connection's end; a refused
// presence subscription that marks nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "broker_fixture.hpp"
#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/error_event.hpp"

namespace vyn::broker::net_test {
namespace {

using ::testing::HasSubstr;
using testing::TempRuntime;
using namespace std::chrono_literals;

// Two names let a second broker listen while the first one still holds its own, as the restart
// test needs.
constexpr std::string_view name = "vyn-daemon-broker-00000000000000cc.sock";
constexpr std::string_view second_name = "vyn-daemon-broker-00000000000000cd.sock";

// An in-memory host that writes the calls with an effect into one ordered log, so a test can
// compare what the broker did and in which order. Plain queries are not logged. Answers depend on
// the id: connection 1 opens streams, streams 1 and 2 have fixed states, and other stream ids
// count as unknown to the queries.
class FakeNet : public NetHost {
  public:
    // The values go in by position, so a field added in the middle of NetStatusReply shifts them.
    NetStatusReply status() const override { return {true, std::string(64, 'a'), nullptr, 0, 0, 0, {}, {}, {}, {}, {}}; }
    void stream_release(std::uint64_t stream, std::uint64_t) override { log(fmt::format("release {}", stream)); }
    // The bytes are logged as they arrive here, already decoded from base64. An empty send leaves
    // two spaces in its entry, as in "send 1  true".
    std::expected<void, std::string> stream_send(std::uint64_t stream, std::string_view bytes,
                                                 bool fin) override {
        log(fmt::format("send {} {} {}", stream, bytes, fin));
        return {};
    }
    // Reports success for whatever id it gets, so a wrong id shows in the log and not in the
    // answer.
    bool stream_retire(std::uint64_t stream, bool terminal) override {
        log(fmt::format("retire {} {}", stream, terminal));
        return true;
    }
    void presence_release(std::uint64_t) override { log("presence-release"); }
    std::uint64_t canary_age_ms() const override { return 0; }
    std::uint64_t active_dial_tasks() const override { return 0; }
    // Ids come from a pre-incremented counter: the first dial makes connection 1, the next one 2.
    // Tests that name a connection by number rely on this order.
    std::expected<NetConnRow, std::string> dial(const proto::EndpointAddr& addr) override {
        log("dial");
        return NetConnRow{++next_conn, proto::public_key_hex(addr.id)};
    }
    // Only logged: no connection id is used up, so submits do not shift the ids of later dials.
    void dial_submit(const proto::EndpointAddr&, std::string node_hex) override { log("submit " + node_hex); }
    void dial_submit_joining(const proto::EndpointAddr&, std::string node_hex) override {
        log("join " + node_hex);
    }
    // Known ids run from 1 to the last one dialled. After two dials, 1 and 2 are found while 0 and
    // 3 are not.
    std::optional<std::string> conn_lookup(std::uint64_t conn_id) const override {
        if (conn_id == 0 || conn_id > next_conn) return std::nullopt;
        return std::string(64, 'b');
    }
    // The key is the whole triple of memo kind, minter and op id, so op 9 of one minter does not
    // find op 9 of another. The map lives in this object: a new FakeNet has forgotten everything,
    // which is how the restart test gets a journal without a memory.
    std::optional<std::uint64_t> memo_get(NetMemo memo, Minter minter, std::uint64_t op_id) const override {
        std::lock_guard lock(mu);
        auto it = memos.find({memo, minter, op_id});
        if (it == memos.end()) return std::nullopt;
        return it->second;
    }
    void memo_put(NetMemo memo, Minter minter, std::uint64_t op_id, std::uint64_t id) override {
        std::lock_guard lock(mu);
        memos[{memo, minter, op_id}] = id;
    }
    // A refused open returns before the log and the counter. It leaves no entry and uses up no id,
    // so the first successful open is stream 1 even after failures.
    std::expected<std::uint64_t, std::string> stream_open(std::uint64_t conn_id, bool conn_bound) override {
        if (conn_id != 1) return std::unexpected(fmt::format("no such conn {}", conn_id));
        log(fmt::format("open {}", conn_bound));
        return ++next_stream;
    }
    // Covers three cases: stream 1 has its opener, stream 2 does not have it yet, and any other id
    // gets a default NetOpener, which the broker answers with "no such stream".
    NetOpener stream_opener(std::uint64_t stream_id) const override {
        if (stream_id == 1) return {NetOpener::State::Ready, "hello"};
        if (stream_id == 2) return {NetOpener::State::NotYet, {}};
        return {};
    }
    std::optional<bool> stream_end_acknowledged(std::uint64_t stream_id) const override {
        if (stream_id == 1) return true;
        if (stream_id == 2) return false;
        return std::nullopt;
    }
    // The connection pointer is dropped on return, so this host does not keep a closed connection
    // alive and the undoing at its end can run.
    std::expected<void, std::string> stream_subscribe(std::uint64_t stream_id, std::shared_ptr<BrokerConn>,
                                                      std::uint64_t) override {
        log(fmt::format("subscribe {}", stream_id));
        return {};
    }
    // Refuses each time. A "presence-release" in the log would therefore mean that the broker had
    // recorded a subscription it never got.
    std::expected<void, std::string> presence_subscribe(std::shared_ptr<BrokerConn>, std::uint64_t) override {
        return std::unexpected(std::string("presence subscriber busy: prior subscriber still draining"));
    }

    // Returns a copy made under the lock, because broker threads may append while the test
    // compares.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mu);
        return calls_;
    }

  private:
    // Takes mu itself, so it must not be called with mu held: std::mutex is not recursive and the
    // thread would block on itself.
    void log(std::string call) {
        std::lock_guard lock(mu);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mu;
    std::vector<std::string> calls_;
    std::map<std::tuple<NetMemo, Minter, std::uint64_t>, std::uint64_t> memos;
    std::uint64_t next_conn = 0;
    std::uint64_t next_stream = 0;
};

// Sends one request and takes the next frame as its answer, whatever its kind. Use it only where
// no earlier answer is still unread, or that one is returned instead. With no frame within five
// seconds it throws, which fails the test.
Envelope ask(const Stream& s, std::string kind, Json payload = nullptr) {
    EXPECT_TRUE(write_frame(s, envelope_new(std::move(kind), std::move(payload))).has_value());
    auto answer = read_frame(s, std::chrono::steady_clock::now() + 5s);
    if (!answer) throw std::runtime_error(answer.error().text());
    return *answer;
}

// A frame of another kind is recorded as a failure without stopping the test. A payload that does
// not decode gives an empty text, which then misses the message the caller compares with.
std::string error_of(const Envelope& e) {
    EXPECT_EQ(e.kind, "error") << e.payload.dump();
    auto decoded = decode_record<ErrorEvent>(e.payload);
    return decoded ? decoded->message : "";
}

// Each call generates a new key and so names a new peer. A test that has to repeat a request for
// the same peer keeps the returned value.
Json peer_addr() {
    return Json{{"id", proto::public_key_hex(proto::signing_key_generate().public_key())}};
}

TEST(BrokerNet, WithoutAHostPayloadsAreCheckedFirstThenTheNetworkIsOff) {
    TempRuntime rt;
    // Inside this namespace `testing` finds vyn::testing, so gmock's own names need the leading
    // colons, as in ::testing::StartsWith.
    testing::BoundBroker broker(name);
    auto c = broker.client();
    // Some kinds appear twice, once malformed and once well formed: net-streams-wait without
    // wait_ms is a payload error, and with it gets as far as the missing host. The pair shows
    // which check comes first.
    const std::pair<std::string, Json> cases[] = {
        {"net-dial", Json::object()},
        {"net-stream-send", Json{{"stream_id", 1}, {"data_b64", "%%%"}}},
        {"net-dial", Json{{"addr", peer_addr()}}},
        {"net-dial-loopback", nullptr},
        {"net-dial-submit", Json{{"addr", peer_addr()}}},
        {"net-streams", nullptr},
        {"net-streams-wait", Json{{"after", 0}}},
        {"net-streams-wait", Json{{"after", 0}, {"wait_ms", 0}}},
        {"net-stream-open", Json{{"conn_id", 1}}},
        {"net-stream-opener", Json{{"stream_id", 1}}},
        {"net-presence-subscribe", Json{{"from_seq", 0}}},
        {"net-stream-acked", Json{{"stream_id", 1}}},
    };
    // Matched to the cases by index, and the loop is bounded by the cases alone, so a case added
    // there needs its text at the same place here.
    const std::string_view expected[] = {
        "bad net-dial payload: ",
        "bad net-stream-send base64: ",
        "net disabled: this broker was bound without a network host",
        "net disabled: this broker was bound without a network host",
        "net disabled: this broker was bound without a network host",
        "net disabled",
        "bad net-streams-wait payload: ",
        "net disabled",
        "net disabled",
        "net disabled",
        "net disabled",
        "net disabled",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto text = error_of(ask(c, cases[i].first, cases[i].second));
        // A text ending in ": " is a prefix, since the decoder's own words follow it. The others
        // are compared whole, so "net disabled" does not pass for the longer message that begins
        // the same way.
        if (expected[i].ends_with(": "))
            EXPECT_TRUE(text.starts_with(expected[i])) << cases[i].first << ": " << text;
        else
            EXPECT_EQ(text, expected[i]) << cases[i].first;
    }
    // Status is the exception: without a host it is still a normal answer, not an error.
    EXPECT_EQ(ask(c, "net-status").payload["enabled"], false);
}

// A host whose status the test sets between requests.
class ChangingNet : public FakeNet {
  public:
    // Locked because the broker reads the status on its own threads while the test replaces it.
    NetStatusReply status() const override {
        std::lock_guard lock(mu_);
        return reply_;
    }
    void set(NetStatusReply reply) {
        std::lock_guard lock(mu_);
        reply_ = std::move(reply);
    }

  private:
    mutable std::mutex mu_;
    NetStatusReply reply_;
};

// Two connections ask after each change, so an answer kept from an earlier status, or one that is
// right for a single connection only, shows up as a difference in bytes.
TEST(BrokerNet, TheStatusAnswerFollowsEachChangeOfTheHostsStatus) {
    TempRuntime rt;
    testing::BoundBroker broker(name);
    auto host = std::make_shared<ChangingNet>();
    broker_attach_net_host(*broker.state, host);
    auto c = broker.client();
    auto other = broker.client();

    NetStatusReply idle{true, std::string(64, 'a'), Json{{"id", std::string(64, 'a')}, {"addrs", Json::array()}},
                        0, 0, 0, {}, {}, {}, {}, {}};
    // The variants build on one another by copy: `moved` and `relaying` differ from `idle` in one
    // field, `relayed` from `connected` in its path, and `streaming` from `connected` in its
    // stream counts.
    NetStatusReply moved = idle;
    moved.addr["addrs"].push_back(Json{{"Ip", "10.0.0.7:4433"}});
    NetStatusReply connected = idle;
    connected.conn_count = 1;
    connected.peers = Json::array({Json{{"node", std::string(64, 'b')}, {"path", "direct"}}});
    NetStatusReply relayed = connected;
    (*relayed.peers)[0]["path"] = "relayed";
    NetStatusReply streaming = connected;
    streaming.streams_held = 2;
    streaming.stream_seats = 1;
    NetStatusReply relaying = idle;
    relaying.relay = "allocated";
    // Each step changes one input; the last ones come back to answers given before.
    const std::pair<const char*, NetStatusReply> steps[] = {
        {"idle", idle},         {"idle again", idle},     {"address", moved},        {"connected", connected},
        {"relayed", relayed},   {"streams", streaming},   {"relay", relaying},       {"back to idle", idle},
        {"disabled", NetStatusReply{}}, {"enabled again", connected},
    };
    for (const auto& [label, expected] : steps) {
        // Set before either connection asks, so both answers of a step must already show the new
        // status.
        host->set(expected);
        // The bytes a freshly encoded answer would have.
        const auto fresh = encode_frame(envelope_of<kind::NetStatusReply>(expected));
        ASSERT_TRUE(fresh.has_value()) << label;
        for (const Stream* s : {&c, &other}) {
            ASSERT_TRUE(write_frame(*s, envelope_new("net-status")).has_value());
            // encode_frame puts four bytes ahead of the body that read_raw_frame does not return,
            // hence the substr. Comparing raw bytes also catches a changed field order, which
            // comparing parsed JSON could miss.
            EXPECT_EQ(testing::read_raw_frame(*s), fresh->substr(4)) << label;
        }
    }
}

TEST(BrokerNet, AStreamsWaitHoldsItsConnectionNoLongerThanTheBound) {
    TempRuntime rt;
    testing::BoundBroker broker(name);
    // This host counts nothing: it answers once the wait is over.
    broker_attach_net_host(*broker.state, std::make_shared<FakeNet>());
    auto c = broker.client();
    const auto start = std::chrono::steady_clock::now();
    // 2^50 ms is over 35,000 years, so only the broker's own bound can end the wait. It is also
    // about 1.1e21 ns, beyond a 64-bit count of nanoseconds (about 9.2e18), so the value has to be
    // cut to the bound before it becomes a clock duration.
    const Json forever{{"after", 0}, {"wait_ms", std::uint64_t{1} << 50}};
    ASSERT_TRUE(write_frame(c, envelope_new("net-streams-wait", forever)));
    // The deadline counts from the start and lies five seconds past the bound, so a wait that
    // overruns fails here and does not hang the test.
    auto reply = read_frame(c, start + proto::limits::net_streams_wait + 5s);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->kind, "net-streams-reply") << reply->payload.dump();
    const auto held = std::chrono::steady_clock::now() - start;
    // Held for the bound, past the looks within it that saw nothing.
    EXPECT_GT(held, proto::limits::net_streams_wait - proto::limits::net_streams_wait_look);
    // Two seconds of slack for thread scheduling and the round trip.
    EXPECT_LT(held, proto::limits::net_streams_wait + 2s);
}

// A held wait lets go within one look once there is no one to wait for: the
// asker has another request behind it, or the broker stops (its daemon would
// otherwise wait out the whole bound to join the connection's thread).
TEST(BrokerNet, AStreamsWaitEndsWithinALookWhenItsAskerSaysMoreOrTheBrokerStops) {
    TempRuntime rt;
    const auto soon = proto::limits::net_streams_wait_look + 2s;
    // Keeps the test meaningful: if one look plus the slack reached the whole bound, a wait that
    // ran its full length would pass as "soon".
    static_assert(proto::limits::net_streams_wait_look + 2s < proto::limits::net_streams_wait);
    const Json forever{{"after", 0}, {"wait_ms", std::uint64_t{1} << 50}};
    {
        testing::BoundBroker broker(name);
        broker_attach_net_host(*broker.state, std::make_shared<FakeNet>());
        auto c = broker.client();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(write_frame(c, envelope_new("net-streams-wait", forever)));
        // Once the wait has begun: a request read with it would be in the
        // connection's buffer, not waiting in the socket.
        std::this_thread::sleep_for(200ms);
        // Written without `ask`, because the next frame to arrive is the answer to the wait. The
        // reads below check that order: first the streams reply, then the status.
        ASSERT_TRUE(write_frame(c, envelope_new("net-status")));
        // Allows the whole bound, so a wait that does not let go early is still read and then
        // fails on the elapsed time below, which tells more than a read timeout.
        auto first = read_frame(c, start + proto::limits::net_streams_wait + 5s);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        EXPECT_EQ(first->kind, "net-streams-reply");
        EXPECT_LT(std::chrono::steady_clock::now() - start, soon);
        auto second = read_frame(c, std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(second.has_value()) << second.error().text();
        EXPECT_EQ(second->kind, "net-status-reply");
    }
    // The block above has ended, so the first broker is gone and its name can be bound again. This
    // one is held by pointer so that its destruction can be timed.
    auto broker = std::make_unique<testing::BoundBroker>(name);
    broker_attach_net_host(*broker->state, std::make_shared<FakeNet>());
    auto c = broker->client();
    ASSERT_TRUE(write_frame(c, envelope_new("net-streams-wait", forever)));
    // Past the decode: the connection's thread is in the wait.
    std::this_thread::sleep_for(200ms);
    // Taken after the sleep, so only the shutdown is measured.
    const auto start = std::chrono::steady_clock::now();
    // Runs the fixture's destructor, which shuts the broker down and waits for its loop. The
    // client `c` is still open here, so a closed connection cannot be what ends the wait.
    broker.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, soon);
}

TEST(BrokerNet, AJournaledDialRunsOnceAndItsReplayAfterARestartIsToldItIsGone) {
    TempRuntime rt;
    testing::BoundBroker broker(name);
    auto host = std::make_shared<FakeNet>();
    broker_attach_net_host(*broker.state, host);
    auto c = broker.client();
    const auto addr = peer_addr();

    auto first = ask(c, "net-dial", Json{{"addr", addr}, {"op_id", 9}, {"minter", "pump"}});
    ASSERT_EQ(first.kind, "net-dialed") << first.payload.dump();
    EXPECT_EQ(first.payload["applied_now"], true);
    // The repeat must carry the same op id and minter. It is answered with the remembered
    // connection id, and applied_now tells the asker that nothing was done this time.
    auto again = ask(c, "net-dial", Json{{"addr", addr}, {"op_id", 9}, {"minter", "pump"}});
    EXPECT_EQ(again.payload["applied_now"], false);
    EXPECT_EQ(again.payload["conn_id"], first.payload["conn_id"]);
    // The same op id under another minter (or none, which is "legacy") is another operation.
    auto other = ask(c, "net-dial", Json{{"addr", addr}, {"op_id", 9}});
    EXPECT_EQ(other.payload["applied_now"], true);
    // Three requests, two dials: the repeat under "pump" did not reach the host.
    EXPECT_EQ(host->calls(), (std::vector<std::string>{"dial", "dial"}));

    auto opened = ask(c, "net-stream-open", Json{{"conn_id", 1}, {"op_id", 10}, {"minter", "cli"}});
    ASSERT_EQ(opened.kind, "net-stream-opened") << opened.payload.dump();
    auto reopened = ask(c, "net-stream-open", Json{{"conn_id", 1}, {"op_id", 10}, {"minter", "cli"}});
    EXPECT_EQ(reopened.payload["stream_id"], opened.payload["stream_id"]);
    EXPECT_EQ(reopened.payload["applied_now"], false);
    // "aGk=" is base64 for "hi", the text looked for in the log below.
    auto sent = ask(c, "net-stream-send", Json{{"stream_id", 1}, {"data_b64", "aGk="}, {"op_id", 11}});
    EXPECT_EQ(sent.payload["applied_now"], true);
    sent = ask(c, "net-stream-send", Json{{"stream_id", 1}, {"data_b64", "aGk="}, {"op_id", 11}});
    EXPECT_EQ(sent.payload["applied_now"], false);
    // Counts this one entry, since the log also holds the dials and the open.
    const auto calls = host->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "send 1 hi false"), 1);

    // A second broker process on the same journal: done, but nothing remembered.
    auto restarted = broker_bind(second_name, broker.dir / "daemon-effects.log", std::make_shared<FakeNet>(),
                                 BrokerBindOptions{[](std::string_view) {}});
    ASSERT_TRUE(restarted) << restarted.error();
    auto loop = std::async(std::launch::async, [&] { return broker_accept_loop(**restarted); });
    {
        auto s = transport_connect(second_name);
        ASSERT_TRUE(s && send_hello(*s, Role::Brain));
        // The journal says op 9 was done, but the new host has no connection id to give back. The
        // answer must be an error: dialling again would apply the operation twice.
        EXPECT_EQ(error_of(ask(*s, "net-dial", Json{{"addr", addr}, {"op_id", 9}, {"minter", "pump"}})),
                  net_dial_replay_error);
        EXPECT_EQ(error_of(ask(*s, "net-stream-open", Json{{"conn_id", 1}, {"op_id", 10}, {"minter", "cli"}})),
                  stream_open_replay_error);
    }
    // Shutdown comes before the wait, because the accept loop runs until it is told to stop.
    broker_shutdown(**restarted);
    loop.wait();
}

TEST(BrokerNet, StreamRequestsAnswerAndTheConnectionEndUndoesWhatItHeld) {
    TempRuntime rt;
    testing::BoundBroker broker(name);
    auto host = std::make_shared<FakeNet>();
    broker_attach_net_host(*broker.state, host);
    {
        auto c = broker.client();
        ASSERT_EQ(ask(c, "net-dial", Json{{"addr", peer_addr()}}).kind, "net-dialed");
        // Connection 7 was not dialled. The refusal uses up no stream id, so the next open is
        // still stream 1.
        EXPECT_EQ(error_of(ask(c, "net-stream-open", Json{{"conn_id", 7}})), "no such conn 7");
        auto bound = ask(c, "net-stream-open", Json{{"conn_id", 1}, {"lifetime", "connection-bound"}});
        ASSERT_EQ(bound.kind, "net-stream-opened");
        EXPECT_EQ(bound.payload["stream_id"], 1);
        EXPECT_EQ(ask(c, "net-stream-open", Json{{"conn_id", 1}}).payload["stream_id"], 2);  // durable

        // "aGVsbG8=" is base64 for "hello", the opener the fake gives stream 1.
        EXPECT_EQ(ask(c, "net-stream-opener", Json{{"stream_id", 1}}).payload["opener_b64"], "aGVsbG8=");
        // `value` with a null default accepts both an absent field and an explicit null as "no
        // opener yet".
        EXPECT_TRUE(ask(c, "net-stream-opener", Json{{"stream_id", 2}}).payload.value("opener_b64", Json()).is_null());
        EXPECT_EQ(error_of(ask(c, "net-stream-opener", Json{{"stream_id", 3}})), "no such stream 3");
        // Whether the peer's transport took all of a stream: the host's word, or none when it cannot tell.
        for (const auto& [stream, acked] :
             {std::pair{1, Json(true)}, std::pair{2, Json(false)}, std::pair{3, Json()}}) {
            // Stream 3 is not opened until further down, and the fake has no word on it, so it
            // stands for the case where the host cannot tell.
            auto answer = ask(c, "net-stream-acked", Json{{"stream_id", stream}});
            EXPECT_EQ(answer.kind, "net-stream-acked-reply") << stream;
            EXPECT_EQ(answer.payload["stream_id"], stream);
            EXPECT_EQ(answer.payload.value("acked", Json()), acked) << stream;
        }
        auto retired = ask(c, "net-stream-retire", Json{{"stream_id", 2}});
        EXPECT_EQ(retired.kind, "net-stream-retired");
        EXPECT_EQ(retired.payload["removed"], true);
        // A bound stream its opener retired for good is not ended again with
        // the connection.
        auto done = ask(c, "net-stream-open", Json{{"conn_id", 1}, {"lifetime", "connection-bound"}});
        ASSERT_EQ(done.payload["stream_id"], 3);
        EXPECT_EQ(ask(c, "net-stream-retire", Json{{"stream_id", 3}, {"terminal", true}}).kind, "net-stream-retired");

        // A submit joins a dial out or a live connection only when it asks
        // to: without `reuse` it is a new connection (a revocation's push).
        for (const auto& [reuse, call] : {std::pair{std::optional<bool>{}, "submit "},
                                          std::pair{std::optional(false), "submit "},
                                          std::pair{std::optional(true), "join "}}) {
            // Kept in a variable because the peer's id has to be found again in the host's log. A
            // fresh peer per round also keeps an entry of the round before from matching.
            const Json addr = peer_addr();
            Json payload{{"addr", addr}};
            if (reuse) payload["reuse"] = *reuse;
            auto submitted = ask(c, "net-dial-submit", payload);
            EXPECT_EQ(submitted.kind, "net-dial-submitted");
            EXPECT_TRUE(submitted.payload.is_null());
            const auto calls = host->calls();
            // The empty check comes first because back() on an empty vector is undefined. An empty
            // log then simply fails the comparison.
            EXPECT_EQ(calls.empty() ? "" : calls.back(), call + addr["id"].get<std::string>()) << payload.dump();
        }
        // The id has the right length, 64 characters, but 'g' is not a hex digit, so the address
        // decodes as a payload and fails only when its key is read.
        auto bad_id = ask(c, "net-dial-submit", Json{{"addr", Json{{"id", std::string(64, 'g')}}}});
        EXPECT_THAT(error_of(bad_id), ::testing::StartsWith("bad net-dial-submit addr id: "));

        // The subscription is recorded; the refused presence subscription is not.
        testing::send(c, "net-stream-subscribe", Json{{"stream_id", 2}, {"from_seq", 0}});
        EXPECT_EQ(error_of(ask(c, "net-presence-subscribe", Json{{"from_seq", 0}})),
                  "presence subscriber busy: prior subscriber still draining");
    }
    // The client closed with the block above, and the broker undoes its state on another thread,
    // so the test polls. It waits for the last expected entry, by which time the earlier ones are
    // in the log.
    ASSERT_TRUE(test_support::eventually([&] {
        auto calls = host->calls();
        return std::find(calls.begin(), calls.end(), "retire 1 true") != calls.end();
    }));
    auto calls = host->calls();
    auto from = std::find(calls.begin(), calls.end(), "release 2");
    ASSERT_NE(from, calls.end());
    // From the release on, the log must be exactly this: the subscription on stream 2 is let go,
    // then bound stream 1 is finished with an empty send and retired. Stream 3, already retired,
    // does not appear again, nor does a presence release.
    EXPECT_EQ(std::vector<std::string>(from, calls.end()),
              (std::vector<std::string>{"release 2", "send 1  true", "retire 1 true"}));
    EXPECT_EQ(broker.lines.count("STREAM_CONNBOUND_RETIRE:1: opener conn exited — FIN + terminal retire"), 1u);
}

// A message send's one request: the dial, the open, the write with this side
// finished, the answer naming the stream, and only then the subscription.
TEST(BrokerNet, ADialWithBytesOpensWritesAnswersAndThenSubscribes) {
    TempRuntime rt;
    testing::BoundBroker broker(name);
    auto host = std::make_shared<FakeNet>();
    broker_attach_net_host(*broker.state, host);
    auto c = broker.client();

    // "@@" is not base64. The bytes are checked before the dial, since a connection made for a
    // message that cannot be sent would be of no use.
    EXPECT_THAT(error_of(ask(c, "net-dial", Json{{"addr", peer_addr()}, {"reuse", true}, {"send_b64", "@@"}})),
                ::testing::StartsWith("bad net-dial send_b64: "));
    EXPECT_TRUE(host->calls().empty()) << "a request whose bytes do not read dials nothing";

    // "aGkK" is base64 for "hi" and a line feed.
    auto sent = ask(c, "net-dial", Json{{"addr", peer_addr()}, {"reuse", true}, {"send_b64", "aGkK"}});
    ASSERT_EQ(sent.kind, "net-dialed") << sent.payload.dump();
    EXPECT_EQ(sent.payload["conn_id"], 1);
    EXPECT_EQ(sent.payload["stream_id"], 1);
    EXPECT_FALSE(sent.payload.contains("stream_error"));
    // The subscription follows the answer, so its entry may not be there yet when `ask` returns.
    ASSERT_TRUE(test_support::eventually([&] { return host->calls().size() == 4; }));
    EXPECT_EQ(host->calls(), (std::vector<std::string>{"dial", "open false", "send 1 hi\n true", "subscribe 1"}));

    // The host opens streams on its first connection only: the second dial's
    // open fails, and the answer says so without a stream (nothing went).
    auto refused = ask(c, "net-dial", Json{{"addr", peer_addr()}, {"reuse", true}, {"send_b64", "aGkK"}});
    ASSERT_EQ(refused.kind, "net-dialed") << refused.payload.dump();
    EXPECT_EQ(refused.payload["conn_id"], 2);
    EXPECT_FALSE(refused.payload.contains("stream_id"));
    EXPECT_EQ(refused.payload["stream_error"], "no such conn 2");

    // Without bytes a dial is the dial alone.
    auto plain = ask(c, "net-dial", Json{{"addr", peer_addr()}, {"reuse", true}});
    ASSERT_EQ(plain.kind, "net-dialed");
    EXPECT_FALSE(plain.payload.contains("stream_id"));
    // Four entries from the first message, one dial from the refused one, whose failed open logs
    // nothing, and one from this plain dial make six.
    EXPECT_EQ(host->calls().size(), 6u);
}

// A host whose live connection to the peer died since it was last heard: the
// open on it fails (only connection 1 opens), and a dial afresh makes conn 1.
class StaleNet : public FakeNet {
  public:
    // Asked to reuse, it hands out connection 2, on which the inherited stream_open fails. Asked
    // for a fresh dial, it gives connection 1, which opens. Dials go to their own list and not to
    // the call log, so calls() holds only the stream operations.
    std::expected<NetConnRow, std::string> dial_by(const proto::EndpointAddr& addr, bool reuse,
                                                   std::optional<std::chrono::milliseconds> within) override {
        std::lock_guard lock(mu_);
        dials_.push_back({reuse, within});
        if (reuse) return NetConnRow{2, proto::public_key_hex(addr.id), reused_};
        return NetConnRow{1, proto::public_key_hex(addr.id), false};
    }
    std::vector<std::pair<bool, std::optional<std::chrono::milliseconds>>> dials() const {
        std::lock_guard lock(mu_);
        return dials_;
    }
    // Whether connection 2 is reported as one that was already live. If false, it counts as
    // dialled for the request itself, and the broker does not try again.
    bool reused_ = true;

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<bool, std::optional<std::chrono::milliseconds>>> dials_;
};

TEST(BrokerNet, AMessageWhoseReusedConnectionRefusesTheOpenGoesOnOneDialledAfreshWithinTheAskersBound) {
    TempRuntime rt;
    testing::BoundBroker broker(name);
    auto host = std::make_shared<StaleNet>();
    broker_attach_net_host(*broker.state, host);
    auto c = broker.client();

    auto sent = ask(c, "net-dial",
                    Json{{"addr", peer_addr()}, {"reuse", true}, {"send_b64", "aGkK"}, {"within_ms", 4000}});
    ASSERT_EQ(sent.kind, "net-dialed") << sent.payload.dump();
    // Connection 2 refused the open, so the message moved to connection 1. An answer still naming
    // 2 would point the asker at a connection that never carried its bytes.
    EXPECT_EQ(sent.payload["conn_id"], 1) << "the answer names the connection the bytes went on";
    EXPECT_EQ(sent.payload["stream_id"], 1);
    EXPECT_FALSE(sent.payload.contains("stream_error"));
    // Three entries, not four: this host's dials are not in the call log, and the failed open left
    // none.
    ASSERT_TRUE(test_support::eventually([&] { return host->calls().size() == 3; }));
    EXPECT_EQ(host->calls(), (std::vector<std::string>{"open false", "send 1 hi\n true", "subscribe 1"}));
    const auto dials = host->dials();
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_TRUE(dials[0].first);
    EXPECT_EQ(dials[0].second, std::chrono::milliseconds(4000));
    EXPECT_FALSE(dials[1].first) << "the second dial is afresh";
    ASSERT_TRUE(dials[1].second.has_value()) << "and shares the asker's bound";
    // The second dial gets what is left of the 4000 ms. It may equal the full figure when the
    // first attempt took less than a millisecond, and the lower limit leaves one second for a slow
    // machine.
    EXPECT_LE(*dials[1].second, std::chrono::milliseconds(4000));
    EXPECT_GT(*dials[1].second, std::chrono::milliseconds(3000));

    // A connection dialled for the request that refuses the open is not
    // dialled again: the answer says what failed, and nothing went.
    host->reused_ = false;
    auto refused = ask(c, "net-dial", Json{{"addr", peer_addr()}, {"reuse", true}, {"send_b64", "aGkK"}});
    ASSERT_EQ(refused.kind, "net-dialed") << refused.payload.dump();
    EXPECT_EQ(refused.payload["conn_id"], 2);
    EXPECT_FALSE(refused.payload.contains("stream_id"));
    EXPECT_EQ(refused.payload["stream_error"], "no such conn 2");
    // Two dials from the first message and one from this one. A retry would have made it four.
    EXPECT_EQ(host->dials().size(), 3u);
}

}  // namespace
}  // namespace vyn::broker::net_test
