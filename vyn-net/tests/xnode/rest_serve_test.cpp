// The REST edge's server against a scripted broker, in a home of the test's
// own: what it answers on the stream for each request, and that a refusal
// and a stream without a request end with no line at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/net/xnode/rest_serve.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::net::xnode::rest_serve_test {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
using net::rest::RestEvent;
using net::rest::RestState;

const std::string peer_node(64, 'b');
// The stream is handed to rest_serve as one that already exists: the server answers on it and
// opens none itself.
constexpr std::uint64_t stream = 9;

// The tests differ in three inputs: the scripted stream, the access mode saved in the home, and
// what the transition callback returns. serve() runs one exchange with these and gathers what can
// be seen of it.
class RestServe : public ::testing::Test {
  protected:
    // Prepares the home before each test with a node key and an access store that is not closed. A
    // fatal failure in here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(store::node_key_load_or_create_at(store::node_key_path_in(home_.path)));
        set_closed(false);
    }
    // Starts from the defaults and saves the whole store again, so a call replaces the mode set by
    // the one before. It must come before serve(), which leads to the store being consulted.
    void set_closed(bool closed) {
        auto s = policy::access::access_store_default();
        s.version = 2;
        if (closed) s.node.modes.all = policy::access::AccessMode::Closed;
        ASSERT_TRUE(policy::access::access_store_save_at(s, store::access_path_in(home_.path)));
    }
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    struct Served {
        std::expected<RestEdgeOutcome, vyn::wire::IoError> outcome;
        std::vector<FakeBroker::StreamSend> sends;
        // One entry for each call of the callback. An empty list therefore shows that a request
        // was turned away before it could change anything.
        std::vector<std::pair<std::string, RestEvent>> transitions;
        std::string err;
    };
    // The shift decides the answer: an error string becomes "fail" with that string as detail, an
    // empty optional becomes "no_edge", and a pair of states becomes "edge". The default is the
    // empty optional.
    Served serve(std::vector<Step> script,
                 std::expected<std::optional<RestShift>, std::string> shift = std::optional<RestShift>()) {
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, std::move(script));
        // The outcome has no default worth keeping, so it starts as an error and is overwritten
        // once rest_serve returns.
        Served out{std::unexpected(vyn::wire::IoError{}), {}, {}, {}};
        {
            auto client = vyn::wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
            EXPECT_TRUE(client);
            // Captures by reference, which holds because the callback is used only during the
            // rest_serve call below, while out and shift are alive.
            RestTransition transition = [&](std::string_view endpoint, RestEvent event) {
                out.transitions.emplace_back(std::string(endpoint), event);
                return shift;
            };
            ::testing::internal::CaptureStderr();
            out.outcome = rest_serve(*client, stream, peer_node, transition);
            out.err = ::testing::internal::GetCapturedStderr();
        }
        // The broker records a send on its own side, possibly after rest_serve has returned, so
        // the list is polled first. The result is not checked: where no send is expected the wait
        // runs out and the list stays empty.
        test_support::eventually([&] { return !broker.stream_sends().empty(); }, 1s);
        out.sends = broker.stream_sends();
        return out;
    }
    // Doubled braces are fmt's escape for literal ones. The event is pasted in as given, so words
    // that are no known event can be sent too.
    static std::string request(std::string_view event) {
        return fmt::format(
            "{{\"kind\":\"request\",\"endpoint\":\"bob\",\"event\":\"{}\",\"op_id\":\"op-1\"}}\n", event);
    }

    test_support::TempDir home_;
    test_support::TempDir runtime_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
};

TEST_F(RestServe, AnswersTheFirstRequestWithOneFinishedLine) {
    // A reply record before the request is skipped; the request comes in two chunks.
    const auto req = request("wake");
    // The first chunk carries the whole reply record and then the first ten characters of the
    // request, {"kind":"r, so the cut falls inside a word. The server has to keep that remainder
    // until the second chunk completes the line.
    auto woke =
        serve({Step::data("{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"\"}\n" + req.substr(0, 10)),
               Step::data(req.substr(10))},
              std::optional<RestShift>(RestShift{RestState::Suspended, RestState::Active}));
    ASSERT_TRUE(woke.outcome) << woke.outcome.error().text();
    // The detail is made from the two states of the shift, joined by an arrow. The same text goes
    // out on the stream.
    EXPECT_EQ(rest_edge_outcome_debug(*woke.outcome), "Edge(\"Suspended->Active\")");
    ASSERT_EQ(woke.transitions.size(), 1u);
    EXPECT_EQ(woke.transitions[0].first, "bob");
    EXPECT_EQ(woke.transitions[0].second, RestEvent::Wake);
    ASSERT_EQ(woke.sends.size(), 1u);
    EXPECT_EQ(woke.sends[0].bytes,
              "{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Suspended->Active\"}\n");
    EXPECT_TRUE(woke.sends[0].finish);

    // With the default shift the callback reports that nothing changed. The detail key is still
    // written, with an empty string.
    auto already = serve({Step::data(request("suspend"))});
    ASSERT_TRUE(already.outcome);
    EXPECT_EQ(already.outcome->kind, RestEdgeOutcome::Kind::NoEdge);
    ASSERT_EQ(already.sends.size(), 1u);
    EXPECT_EQ(already.sends[0].bytes, "{\"kind\":\"reply\",\"outcome\":\"no_edge\",\"detail\":\"\"}\n");

    // A failing transition is still an outcome and not an error of the serve call: the peer gets a
    // line with the reason.
    auto failed = serve({Step::data(request("wake"))}, std::unexpected(std::string("bob has no record")));
    ASSERT_TRUE(failed.outcome);
    EXPECT_EQ(*failed.outcome, (RestEdgeOutcome{RestEdgeOutcome::Kind::Failed, "bob has no record"}));
    ASSERT_EQ(failed.sends.size(), 1u);
    EXPECT_EQ(failed.sends[0].bytes,
              "{\"kind\":\"reply\",\"outcome\":\"fail\",\"detail\":\"bob has no record\"}\n");
}

TEST_F(RestServe, AnUnknownEventFailsBeforeAdmission) {
    // Closing the home is what gives the empty stderr below its meaning. Had admission been asked,
    // it would have refused and written an ACCESS_REFUSED line.
    set_closed(true);
    auto paused = serve({Step::data(request("pause"))});
    ASSERT_TRUE(paused.outcome);
    // The local outcome names the operation, op-1, while the detail sent to the peer is worded
    // differently and leaves it out.
    EXPECT_EQ(*paused.outcome,
              (RestEdgeOutcome{RestEdgeOutcome::Kind::BadRequest, "unknown event pause (op op-1)"}));
    EXPECT_EQ(paused.err, "");  // no admission was asked
    ASSERT_EQ(paused.sends.size(), 1u);
    EXPECT_EQ(paused.sends[0].bytes,
              "{\"kind\":\"reply\",\"outcome\":\"fail\",\"detail\":\"unknown rest event pause\"}\n");
    EXPECT_TRUE(paused.transitions.empty());
}

TEST_F(RestServe, ARefusalAndAnEarlyEndFinishWithoutALine) {
    set_closed(true);
    auto refused = serve({Step::data(request("wake"))});
    ASSERT_TRUE(refused.outcome);
    EXPECT_EQ(refused.outcome->kind, RestEdgeOutcome::Kind::Refused);
    // The reason stays on this side, written to stderr with the event, the endpoint and the peer's
    // node id.
    EXPECT_THAT(refused.err, ::testing::HasSubstr("ACCESS_REFUSED WAKE to bob from " + peer_node));
    EXPECT_TRUE(refused.transitions.empty());
    ASSERT_EQ(refused.sends.size(), 1u);
    // A send with no bytes but with the finish flag: the peer sees the stream end and nothing
    // else.
    EXPECT_EQ(refused.sends[0].bytes, "");
    EXPECT_TRUE(refused.sends[0].finish);

    auto ended = serve({Step::end()});
    ASSERT_TRUE(ended.outcome);
    // The peer gets the same bare end as after a refusal. Only the outcome on this side tells the
    // two apart.
    EXPECT_EQ(*ended.outcome,
              (RestEdgeOutcome{RestEdgeOutcome::Kind::BadRequest, "stream ended before a request"}));
    ASSERT_EQ(ended.sends.size(), 1u);
    EXPECT_EQ(ended.sends[0].bytes, "");
}

TEST_F(RestServe, SilenceAndBrokerErrorsAreErrors) {
    auto broker_error = serve({Step::broker_error("lease canceled")});
    ASSERT_FALSE(broker_error.outcome);
    EXPECT_EQ(broker_error.outcome.error().text(), "lease canceled");
    // The deadline (2 s) is counted once: data of other streams does not renew it.
    auto silent = serve({Step::other_stream_data("x"), Step::wait(1200ms), Step::other_stream_data("y")});
    ASSERT_FALSE(silent.outcome);
    EXPECT_EQ(silent.outcome.error().kind, vyn::wire::IoError::Kind::TimedOut);
    // Unlike an early end, a timeout sends nothing, not even an empty finish. serve() had polled
    // for a send before this list was taken.
    EXPECT_TRUE(silent.sends.empty());
}

}  // namespace
}  // namespace vyn::net::xnode::rest_serve_test
