// The pairing requests through a bound broker. "pair-meet": a member found
// becomes a meet held for five minutes under an id of the session counter, a
// failed search is a "pair-joined" refusal, and a broker without a network
// host says so. "pair-join" and "pair-code-submit": every ceremony outcome is
// a "pair-joined" reply, requests that cannot start one are error events, and
// a submitted code keeps its meet only after a wrong code.

#include <gtest/gtest.h>

#include <mutex>

#include "broker_fixture.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/pair_meet.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::broker::pair_meet_test {
namespace {

using testing::TempRuntime;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000cc.sock";

struct Broker : testing::BoundBroker {
    Broker() : BoundBroker(name) {}
};

// One request and its answer in lockstep on the same stream. The very next frame is taken as the
// answer whatever its kind, so callers check the kind themselves. A failed read throws, which ends
// the calling test there instead of letting it go on without an envelope.
Envelope ask(const Stream& s, std::string kind, Json payload) {
    EXPECT_TRUE(write_frame(s, envelope_new(std::move(kind), std::move(payload))).has_value());
    // The deadline starts only after the write, so a broker that stays silent fails the test after
    // five seconds rather than hanging it.
    auto answer = read_frame(s, std::chrono::steady_clock::now() + 5s);
    if (!answer) throw std::runtime_error(answer.error().text());
    return *answer;
}

// Only pair_meet matters here; the other overrides return neutral values to complete the
// interface. pair_join is left to the base class, as JoiningHost below leaves pair_meet to it.
class MeetingHost : public NetHost {
  public:
    NetStatusReply status() const override { return {}; }
    void stream_release(std::uint64_t, std::uint64_t) override {}
    std::expected<void, std::string> stream_send(std::uint64_t, std::string_view, bool) override { return {}; }
    bool stream_retire(std::uint64_t, bool) override { return false; }
    void presence_release(std::uint64_t) override {}
    std::uint64_t canary_age_ms() const override { return 0; }
    std::uint64_t active_dial_tasks() const override { return 0; }
    // The call is noted before the outcome is chosen, so a refused search is on record too. For
    // example, subnet "lab" with verbose set is noted as "lab verbose". Every subnet but "nobody"
    // meets the same member, which lets the test tell two meets apart by their ids alone.
    std::expected<PairMeetHandle, wire::PairJoinError> pair_meet(std::string_view subnet, bool verbose) override {
        asked.push_back(std::string(subnet) + (verbose ? " verbose" : ""));
        if (subnet == "nobody") return std::unexpected(wire::PairJoinError::no_seed_holder("window empty"));
        return PairMeetHandle{std::string(64, 'a'), R"({"id":"aa","addrs":[]})"};
    }
    std::vector<std::string> asked;
};

TEST(PairMeet, AMetMemberIsHeldUnderAFreshIdAndAFailureIsARefusal) {
    TempRuntime rt;
    Broker broker;
    auto c = broker.client();
    // The payload is well formed, so the missing host is the only reason left for the error. The
    // same stream goes on to serve the later requests, which shows that an error event does not
    // end the connection.
    const auto no_host = ask(c, "pair-meet", Json{{"subnet", "lab"}, {"verbose", false}});
    EXPECT_EQ(no_host.kind, "error");
    EXPECT_EQ(decode_record<ErrorEvent>(no_host.payload).value().message,
              "net disabled: this broker was bound without a network host");

    auto host = std::make_shared<MeetingHost>();
    // The host is attached while the broker is already serving. The test keeps its own shared
    // pointer in order to read the noted calls afterwards.
    ASSERT_TRUE(broker_attach_net_host(*broker.state, host));
    // The subnet is missing, so decoding fails before the host is reached; the exact list of noted
    // calls further down has no entry for this request.
    const auto bad = ask(c, "pair-meet", Json{{"verbose", false}});
    EXPECT_EQ(bad.kind, "error");
    EXPECT_TRUE(decode_record<ErrorEvent>(bad.payload).value().message.starts_with("bad pair-meet payload: "));

    // Read before the first meet, this is the lowest id that meet may get. If it reads 5, ids 5
    // and 6 pass, and the counter must then stand at 7 or higher.
    const std::uint64_t next_session = broker.state->sessions.next_session_id.load();
    const auto first = ask(c, "pair-meet", Json{{"subnet", "lab"}, {"verbose", true}});
    const auto second = ask(c, "pair-meet", Json{{"subnet", "lab"}, {"verbose", false}});
    ASSERT_EQ(first.kind, "met-member");
    ASSERT_EQ(second.kind, "met-member");
    const auto a = decode_record<MetMember>(first.payload).value();
    const auto b = decode_record<MetMember>(second.payload).value();
    EXPECT_EQ(a.member_hex, std::string(64, 'a'));
    // The same member met twice in the same subnet gives two separate meets, not one that is
    // shared or replaced.
    EXPECT_NE(a.session_id, b.session_id);
    // Drawn from the session counter, which moved past both.
    EXPECT_GE(a.session_id, next_session);
    EXPECT_GT(broker.state->sessions.next_session_id.load(), std::max(a.session_id, b.session_id));
    EXPECT_EQ(host->asked, (std::vector<std::string>{"lab verbose", "lab"}));

    const auto now = std::chrono::steady_clock::now();
    // An assertion guards the lookup because the following lines dereference its result.
    auto held = broker.state->pair_meets.live(a.session_id, now);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->subnet, "lab");
    EXPECT_EQ(held->meet.responder_addr, R"({"id":"aa","addrs":[]})");

    const auto refused = ask(c, "pair-meet", Json{{"subnet", "nobody"}, {"verbose", false}});
    ASSERT_EQ(refused.kind, "pair-joined");
    const auto reply = decode_record<PairJoinReply>(refused.payload).value();
    EXPECT_FALSE(reply.ok);
    // The host supplied only "window empty"; the class and the text in front of it are added on
    // the way to the reply.
    EXPECT_EQ(reply.failure_class, std::optional<std::string>("no-seed-holder"));
    EXPECT_EQ(reply.detail, "no seed-holder found: window empty");
    // Still the two meets from before: the refused search stored nothing.
    EXPECT_EQ(broker.state->pair_meets.size(), 2u);
}

// The table takes the current time as an argument, so five minutes pass here without any waiting.
TEST(PairMeet, TheTableKeepsAMeetForFiveMinutesAndDropsExpiredOnes) {
    PairMeetTable table;
    const auto t0 = std::chrono::steady_clock::now();
    table.insert(5, "lab", PairMeetHandle{"aa", "{}"}, t0);
    // Inserted at t0, the meet ends at t0 + 300s: one second before that it is found, one second
    // after it is gone.
    EXPECT_TRUE(table.live(5, t0 + 299s));
    EXPECT_FALSE(table.live(6, t0));
    // Past its expiry a lookup removes it.
    EXPECT_FALSE(table.live(5, t0 + 301s));
    // The size counts stored entries, so zero shows that the lookup erased the meet and did not
    // merely hide it.
    EXPECT_EQ(table.size(), 0u);

    table.insert(7, "lab", PairMeetHandle{"aa", "{}"}, t0);
    table.insert(8, "home", PairMeetHandle{"bb", "{}"}, t0 + 300s);  // drops 7, whose time is up
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.live(8, t0 + 300s));
    // The first argument is the expiry, the second the current time. The expiry must be strictly
    // later, so a meet is already over at the very instant it expires.
    EXPECT_FALSE(pair_meet_is_live(t0, t0));
    EXPECT_TRUE(pair_meet_is_live(t0 + 1ms, t0));
}


// Answers by the code typed: 111111 joins, 222222 is a wrong code, 333333 is
// rate-limited for 12 s, anything else finds no member.
class JoiningHost : public NetHost {
  public:
    NetStatusReply status() const override { return {}; }
    void stream_release(std::uint64_t, std::uint64_t) override {}
    std::expected<void, std::string> stream_send(std::uint64_t, std::string_view, bool) override { return {}; }
    bool stream_retire(std::uint64_t, bool) override { return false; }
    void presence_release(std::uint64_t) override {}
    std::uint64_t canary_age_ms() const override { return 0; }
    std::uint64_t active_dial_tasks() const override { return 0; }
    // The responder is optional. When an address came with the request, its public key is noted in
    // hex after the subnet, so the tests can see whether the address got through to the host.
    std::expected<std::string, wire::PairJoinError> pair_join(std::string_view subnet, std::string_view code,
                                                              std::optional<proto::EndpointAddr> responder) override {
        std::lock_guard lock(mu);
        asked.push_back(std::string(subnet) + (responder ? " to " + proto::public_key_hex(responder->id) : ""));
        if (code == "111111") return "joined subnet '" + std::string(subnet) + "'";
        if (code == "222222") return std::unexpected(wire::PairJoinError::wrong_code());
        if (code == "333333") return std::unexpected(wire::PairJoinError::rate_limited(12));
        return std::unexpected(wire::PairJoinError::no_seed_holder("window empty"));
    }
    std::mutex mu;
    std::vector<std::string> asked;
};

// A wrong kind is reported without stopping, but a payload that does not decode throws from
// value() and ends the test.
PairJoinReply joined_reply(const Envelope& e) {
    EXPECT_EQ(e.kind, "pair-joined");
    return decode_record<PairJoinReply>(e.payload).value();
}

std::string error_text(const Envelope& e) {
    EXPECT_EQ(e.kind, "error");
    return decode_record<ErrorEvent>(e.payload).value().message;
}

TEST(PairJoin, EveryOutcomeIsAReplyAndRequestsThatCannotStartAreErrors) {
    TempRuntime rt;
    Broker broker;
    auto c = broker.client();
    EXPECT_EQ(error_text(ask(c, "pair-join", Json{{"subnet", "lab"}, {"code", "111111"}})),
              "net disabled: this broker was bound without a network host");

    auto host = std::make_shared<JoiningHost>();
    ASSERT_TRUE(broker_attach_net_host(*broker.state, host));
    EXPECT_TRUE(error_text(ask(c, "pair-join", Json{{"subnet", "lab"}})).starts_with("bad pair-join payload: "));
    // The request itself decodes; its address is parsed as a separate step with its own error
    // prefix. "zz" is not hex, so it cannot be a key.
    EXPECT_TRUE(error_text(ask(c, "pair-join",
                               Json{{"subnet", "lab"}, {"code", "111111"}, {"responder_addr", Json{{"id", "zz"}}}}))
                    .starts_with("bad pair-join responder_addr: "));

    // A newly generated key ties the hex noted by the host to this one request.
    const auto member = proto::signing_key_generate().public_key();
    const Json addr = proto::endpoint_addr_to_json(proto::EndpointAddr{member, {}});
    auto ok = joined_reply(ask(c, "pair-join", Json{{"subnet", "lab"}, {"code", "111111"}, {"responder_addr", addr}}));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.failure_class, std::nullopt);
    EXPECT_EQ(ok.detail, "joined subnet 'lab'");

    // No responder address this time. A wrong code is still a normal reply with ok unset, not an
    // error event.
    auto wrong = joined_reply(ask(c, "pair-join", Json{{"subnet", "lab"}, {"code", "222222"}}));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.failure_class, std::optional<std::string>("wrong-code"));
    EXPECT_EQ(wrong.detail, "pairing confirmation failed (wrong code?)");

    auto limited = joined_reply(ask(c, "pair-join", Json{{"subnet", "lab"}, {"code", "333333"}}));
    EXPECT_EQ(limited.failure_class, std::optional<std::string>("rate-limited"));
    // The wait arrives twice, as the number 12 for programs and inside the text for people.
    EXPECT_EQ(limited.retry_after_secs, std::optional<std::uint64_t>(12));
    EXPECT_EQ(limited.detail, "rate-limited — retry in 12s");

    // Three entries for three outcomes: the request without a host and the two malformed ones
    // never got this far. Only the first join carried an address.
    EXPECT_EQ(host->asked, (std::vector<std::string>{"lab to " + proto::public_key_hex(member), "lab", "lab"}));
}

TEST(PairJoin, ASubmittedCodeUsesTheMeetAndKeepsItOnlyAfterAWrongCode) {
    TempRuntime rt;
    Broker broker;
    auto c = broker.client();
    auto host = std::make_shared<JoiningHost>();
    ASSERT_TRUE(broker_attach_net_host(*broker.state, host));
    const auto member = proto::signing_key_generate().public_key();
    // A held meet stores its address as text, so submitting a code has to parse it back. The key
    // noted by the host at the end shows that this worked.
    const std::string addr = proto::endpoint_addr_text(proto::EndpointAddr{member, {}});
    const auto now = std::chrono::steady_clock::now();
    // The meets go straight into the table, under ids picked here, because this host answers no
    // meet requests. Two are needed: one ends by joining, the other by failing.
    broker.state->pair_meets.insert(40, "lab", PairMeetHandle{proto::public_key_hex(member), addr}, now);
    broker.state->pair_meets.insert(41, "lab", PairMeetHandle{proto::public_key_hex(member), addr}, now);

    // An id that was never held gets the same text as an expired meet, and the host is not asked.
    auto unknown = joined_reply(ask(c, "pair-code-submit", Json{{"session_id", 99}, {"code", "111111"}}));
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.failure_class, std::optional<std::string>("other"));
    EXPECT_EQ(unknown.detail, wire::pair_meet_expired_text);

    auto wrong = joined_reply(ask(c, "pair-code-submit", Json{{"session_id", 40}, {"code", "222222"}}));
    EXPECT_EQ(wrong.failure_class, std::optional<std::string>("wrong-code"));
    EXPECT_TRUE(broker.state->pair_meets.live(40, now)) << "kept for another code";
    // The same id works again with the right code, and the success then uses the meet up.
    auto joined = joined_reply(ask(c, "pair-code-submit", Json{{"session_id", 40}, {"code", "111111"}}));
    EXPECT_TRUE(joined.ok);
    EXPECT_FALSE(broker.state->pair_meets.live(40, now));

    // 444444 is none of the codes the host knows, so it falls through to the failure for finding
    // no member.
    auto other = joined_reply(ask(c, "pair-code-submit", Json{{"session_id", 41}, {"code", "444444"}}));
    EXPECT_EQ(other.failure_class, std::optional<std::string>("no-seed-holder"));
    EXPECT_FALSE(broker.state->pair_meets.live(41, now)) << "any other failure ends the meet";
    // Wrong code, join and failed search each reached the host with the stored address; the
    // submission for id 99 did not.
    EXPECT_EQ(host->asked, std::vector<std::string>(3, "lab to " + proto::public_key_hex(member)));
}

}  // namespace
}  // namespace vyn::broker::pair_meet_test
