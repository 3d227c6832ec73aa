// Shell links against a scripted broker: the server reads one request,
// admits it and answers one finished line (a refusal, a bad name and an early
// end answer as the link says); the client writes one finished request and
// reads the first reply, never waiting past its deadline.
#include "vyn/net/xnode/shell_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::net::xnode::shell_link_test {
namespace {

using namespace std::chrono_literals;
using net::shelllink::ShellLinkReply;
using net::shelllink::ShellLinkRequest;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;

const std::string peer_node(64, 'b');
constexpr std::uint64_t stream = 5;  // the fake's first stream id

class ShellLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store::node_key_load_or_create_at(store::node_key_path_in(home_.path)));
        set_closed(false);
    }
    void set_closed(bool closed) {
        auto s = policy::access::access_store_default();
        s.version = 2;
        if (closed) s.node.modes.all = policy::access::AccessMode::Closed;
        ASSERT_TRUE(policy::access::access_store_save_at(s, store::access_path_in(home_.path)));
    }
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    struct Served {
        std::expected<LinkServeOutcome, vyn::wire::IoError> outcome;
        std::vector<FakeBroker::StreamSend> sends;
        std::vector<ShellLinkRequest> dispatched;
        std::string err;
    };
    Served serve(std::vector<Step> script) {
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, std::move(script));
        Served out{std::unexpected(vyn::wire::IoError{}), {}, {}, {}};
        {
            auto client = vyn::wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
            EXPECT_TRUE(client);
            LinkDispatch dispatch = [&](const ShellLinkRequest& request) {
                out.dispatched.push_back(request);
                return std::pair{LinkServeOutcome{LinkServeOutcome::Kind::Ok, "already online"},
                                 ShellLinkReply{"ok", "already online"}};
            };
            ::testing::internal::CaptureStderr();
            out.outcome = shell_link_serve(*client, stream, peer_node, dispatch);
            out.err = ::testing::internal::GetCapturedStderr();
        }
        test_support::eventually([&] { return !broker.stream_sends().empty(); }, 1s);
        out.sends = broker.stream_sends();
        return out;
    }
    static std::string request(std::string_view owner, std::string_view shell = "tool-0") {
        return fmt::format(
            "{{\"kind\":\"request\",\"owner\":\"{}\",\"shell_ref\":\"{}\",\"action\":\"relink\",\"args\":[],"
            "\"op_id\":\"op-1\"}}\n",
            owner, shell);
    }

    test_support::TempDir home_;
    test_support::TempDir runtime_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
};

TEST_F(ShellLink, ServesTheFirstRequestWithOneFinishedLine) {
    // A reply record and a malformed line before the request are skipped; the
    // request comes in two chunks.
    const auto req = request("bob");
    auto served = serve({Step::data("{\"kind\":\"reply\",\"outcome\":\"ok\",\"detail\":\"\"}\nnot json\n" +
                                    req.substr(0, 10)),
                         Step::data(req.substr(10))});
    ASSERT_TRUE(served.outcome) << served.outcome.error().text();
    EXPECT_EQ(link_serve_outcome_debug(*served.outcome), "Ok(\"already online\")");
    ASSERT_EQ(served.dispatched.size(), 1u);
    EXPECT_EQ(served.dispatched[0], (ShellLinkRequest{"bob", "tool-0", "relink", {}, "op-1"}));
    ASSERT_EQ(served.sends.size(), 1u);
    EXPECT_EQ(served.sends[0].bytes, "{\"kind\":\"reply\",\"outcome\":\"ok\",\"detail\":\"already online\"}\n");
    EXPECT_TRUE(served.sends[0].finish);
}

TEST_F(ShellLink, ARefusalABadNameAndAnEarlyEnd) {
    set_closed(true);
    auto refused = serve({Step::data(request("bob"))});
    ASSERT_TRUE(refused.outcome);
    EXPECT_EQ(refused.outcome->kind, LinkServeOutcome::Kind::Refused);
    EXPECT_THAT(refused.err, ::testing::HasSubstr("ACCESS_REFUSED SHELL_LINK to bob from " + peer_node));
    EXPECT_TRUE(refused.dispatched.empty());
    ASSERT_EQ(refused.sends.size(), 1u);
    EXPECT_EQ(refused.sends[0].bytes, "");
    EXPECT_TRUE(refused.sends[0].finish);

    // A name that cannot be an endpoint or a shell is no shell: nothing is looked up.
    set_closed(false);
    for (const auto& [owner, shell] : {std::pair{"..", "tool-0"}, std::pair{"bob", ".."}}) {
        auto bad = serve({Step::data(request(owner, shell))});
        ASSERT_TRUE(bad.outcome);
        EXPECT_EQ(*bad.outcome, (LinkServeOutcome{LinkServeOutcome::Kind::Failed, "no shell"}));
        EXPECT_TRUE(bad.dispatched.empty());
        ASSERT_EQ(bad.sends.size(), 1u);
        EXPECT_EQ(bad.sends[0].bytes, "{\"kind\":\"reply\",\"outcome\":\"no_shell\",\"detail\":\"\"}\n");
    }

    auto ended = serve({Step::data("garbage\n"), Step::end()});
    ASSERT_TRUE(ended.outcome);
    EXPECT_EQ(*ended.outcome,
              (LinkServeOutcome{LinkServeOutcome::Kind::BadRequest, "stream ended before a request"}));
    ASSERT_EQ(ended.sends.size(), 1u);
    EXPECT_EQ(ended.sends[0].bytes, "");
}

TEST_F(ShellLink, ServerFailuresAreErrors) {
    auto broker_error = serve({Step::broker_error("lease canceled")});
    ASSERT_FALSE(broker_error.outcome);
    EXPECT_EQ(broker_error.outcome.error().text(), "lease canceled");
    auto silent = serve({Step::other_stream_data("x"), Step::wait(2500ms)});
    ASSERT_FALSE(silent.outcome);
    EXPECT_EQ(silent.outcome.error().kind, vyn::wire::IoError::Kind::TimedOut);
}

TEST_F(ShellLink, TheClientReadsTheFirstReply) {
    const ShellLinkRequest req{"bob", "tool-0", "drive", {"t", "a"}, "op-2"};
    struct Case {
        std::vector<Step> script;
        LinkClientOutcome outcome;
    };
    const std::vector<Case> cases = {
        {{Step::data("{\"kind\":\"request\",\"owner\":\"x\",\"shell_ref\":\"y\",\"action\":\"cmd\",\"args\":[],"
                     "\"op_id\":\"o\"}\n{\"kind\":\"reply\",\"outcome\":\"ok\",\"detail\":\"dro"),
          Step::data("ve\"}\n")},
         {LinkClientOutcome::Kind::Ok, "drove"}},
        {{Step::data("{\"kind\":\"reply\",\"outcome\":\"no_shell\",\"detail\":\"gone\"}\n")},
         {LinkClientOutcome::Kind::NoShell, ""}},
        {{Step::data("{\"kind\":\"reply\",\"outcome\":\"needs_approval\",\"detail\":\"ask\"}\n")},
         {LinkClientOutcome::Kind::Failed, "ask"}},
        {{Step::data("junk\n"), Step::end()}, {LinkClientOutcome::Kind::NoReply, ""}},
    };
    for (const auto& c : cases) {
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        auto client = vyn::wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
        ASSERT_TRUE(client);
        auto outcome = shell_link_request(*client, Peer{3, peer_node}, req);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_EQ(broker.streams_opened_on(), std::vector<std::uint64_t>{3});
        const auto sends = broker.stream_sends();
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_TRUE(sends[0].finish);
        EXPECT_EQ(sends[0].bytes,
                  "{\"kind\":\"request\",\"owner\":\"bob\",\"shell_ref\":\"tool-0\",\"action\":\"drive\",\"args\":"
                  "[\"t\",\"a\"],\"op_id\":\"op-2\"}\n");
    }
}

TEST_F(ShellLink, AClientWithoutADeadlineStillStopsWaiting) {
    // No read deadline of its own: the wait is bounded all the same (30 s in
    // use; here the silence ends the test's broker first, which is an end).
    FakeBroker broker(socket(), {});
    broker.script_stream(stream, {Step::data("{\"kind\":\"reply\",\"outcome\":\"fail\",\"detail\":\"x\"}\n")});
    auto client = vyn::wire::broker_connect_with_reader(socket(), 0, std::nullopt, /*quiet=*/true);
    ASSERT_TRUE(client);
    auto outcome = shell_link_request(*client, Peer{3, peer_node}, ShellLinkRequest{"bob", "s", "relink", {}, "o"});
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, (LinkClientOutcome{LinkClientOutcome::Kind::Failed, "x"}));

    FakeBroker silent(socket() + "2", {});
    silent.script_stream(stream, {Step::wait(1500ms)});
    auto short_client = vyn::wire::broker_connect_with_reader(socket() + "2", 0, 500ms, /*quiet=*/true);
    ASSERT_TRUE(short_client);
    auto timed = shell_link_request(*short_client, Peer{3, peer_node}, ShellLinkRequest{"bob", "s", "relink", {}, "o"});
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind, vyn::wire::IoError::Kind::TimedOut);
}

}  // namespace
}  // namespace vyn::net::xnode::shell_link_test
