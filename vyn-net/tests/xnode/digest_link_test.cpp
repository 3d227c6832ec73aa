// The digest link's server against a scripted broker, in a home of the test's
// own: the first request is answered with one finished line built from the
// answer it is given, a refused asker and a stream without a request get an
// empty finished stream, and lines before the request that do not decode are
// skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/net/xnode/digest_pull_client.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::net::xnode::digest_link_test {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
using K = DigestServeOutcome::Kind;

const std::string peer_node(64, 'c');
constexpr std::uint64_t stream = 11;

// Like the attach tests, each test has its own home and socket. serve() plays a script to
// digest_link_serve and gives it a fixed answer, noting what was asked; the checks then compare
// three things: the outcome returned, the questions put to the answer function and the sends on
// the stream.
class DigestLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store::node_key_load_or_create_at(store::node_key_path_in(home_.path)));
        set_closed(false);
    }
    // Writes the whole store anew, so false undoes an earlier true. Closing is done for the node's
    // `all` mode, not for a single surface.
    void set_closed(bool closed) {
        auto s = policy::access::access_store_default();
        s.version = 2;
        if (closed) s.node.modes.all = policy::access::AccessMode::Closed;
        ASSERT_TRUE(policy::access::access_store_save_at(s, store::access_path_in(home_.path)));
    }
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    struct Served {
        std::expected<DigestServeOutcome, vyn::wire::IoError> outcome;
        std::vector<FakeBroker::StreamSend> sends;
        std::vector<std::pair<std::string, std::optional<std::uint64_t>>> asked;
    };
    Served serve(std::vector<Step> script, DigestLinkAnswer answer) {
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, std::move(script));
        // Starts out as an error, so a run that never set an outcome could not pass for a success.
        Served out{std::unexpected(vyn::wire::IoError{}), {}, {}};
        {
            auto client = vyn::wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
            EXPECT_TRUE(client);
            DigestLinkAnswerFn fn = [&](std::string_view endpoint, std::optional<std::uint64_t> window) {
                // The endpoint is a view that need not outlive the call, so it is copied into a
                // string; `asked` is read after the server has returned.
                out.asked.emplace_back(std::string(endpoint), window);
                return answer;
            };
            ::testing::internal::CaptureStderr();
            out.outcome = digest_link_serve(*client, stream, peer_node, fn);
            (void)::testing::internal::GetCapturedStderr();
        }
        // The send may be recorded after the server has returned. The tests check the number of
        // sends themselves, so a wait that runs out shows up there.
        test_support::eventually([&] { return !broker.stream_sends().empty(); }, 1s);
        out.sends = broker.stream_sends();
        return out;
    }

    test_support::TempDir home_;
    test_support::TempDir runtime_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
};

// The newline completes the request. The first test cuts the line after 12 characters, at
// {"kind":"req, so the server has to join chunks before it can decode.
const std::string request_line =
    "{\"kind\":\"request\",\"endpoint\":\"bob\",\"digest_pull\":true,\"window_turns\":2,\"op_id\":\"op-1\"}\n";

TEST_F(DigestLink, AnswersTheFirstRequestWithOneFinishedLine) {
    // The answer has two halves: the reply that goes to the peer and the outcome returned to the
    // caller. The 3 turns are seen just in the outcome, not in the line sent.
    const DigestLinkAnswer ok{digestpull::DigestPullReply{"ok", "{}"}, {K::Ok, "bob", 3, {}}};
    // A line that is not JSON and a reply before the request are skipped; the
    // request arrives in two chunks; what follows it is never read.
    auto served = serve({Step::data("not json\n{\"kind\":\"reply\",\"outcome\":\"ok\",\"payload\":\"\"}\n" +
                                    request_line.substr(0, 12)),
                         Step::data(request_line.substr(12) + request_line)},
                        ok);
    ASSERT_TRUE(served.outcome) << served.outcome.error().text();
    EXPECT_EQ(digest_serve_outcome_debug(*served.outcome), "Ok { endpoint: \"bob\", turns: 3 }");
    // The script holds the request twice; one question and one send show that the server stopped
    // after the first.
    ASSERT_EQ(served.asked.size(), 1u);
    EXPECT_EQ(served.asked[0], (std::pair<std::string, std::optional<std::uint64_t>>{"bob", 2}));
    ASSERT_EQ(served.sends.size(), 1u);
    EXPECT_EQ(served.sends[0].bytes, "{\"kind\":\"reply\",\"outcome\":\"ok\",\"payload\":\"{}\"}\n");
    EXPECT_TRUE(served.sends[0].finish);

    // No window asked: none passed on.
    auto none = serve({Step::data("{\"kind\":\"request\",\"endpoint\":\"bob\",\"digest_pull\":true,\"op_id\":\"o\"}\n")},
                      {digestpull::digest_pull_no_digest_reply(), {K::NoDigest, "bob", 0, {}}});
    ASSERT_TRUE(none.outcome);
    EXPECT_EQ(digest_serve_outcome_debug(*none.outcome), "NoDigest(\"bob\")");
    ASSERT_EQ(none.asked.size(), 1u);
    // An absent window stays absent and is not passed on as 0.
    EXPECT_FALSE(none.asked[0].second);
    EXPECT_EQ(none.sends.at(0).bytes, "{\"kind\":\"reply\",\"outcome\":\"no_digest\",\"payload\":\"\"}\n");
}

// The endpoint "../x" is turned down before the answer function is called. Unlike a refused asker,
// this one still gets a reply line, and the outcome is Failed, not an I/O error.
TEST_F(DigestLink, ABadIdIsAnsweredFailWithoutAskingAnything) {
    auto served = serve({Step::data("{\"kind\":\"request\",\"endpoint\":\"../x\",\"digest_pull\":true,\"op_id\":\"o\"}\n")},
                        {});
    ASSERT_TRUE(served.outcome);
    EXPECT_EQ(served.outcome->kind, K::Failed);
    EXPECT_TRUE(served.asked.empty());
    ASSERT_EQ(served.sends.size(), 1u);
    // Just the start of the line is fixed; the payload's wording may change without breaking the
    // test.
    EXPECT_THAT(served.sends[0].bytes, ::testing::StartsWith("{\"kind\":\"reply\",\"outcome\":\"fail\""));
}

// Both cases leave one empty, finished send, so the peer sees the same thing and just the returned
// outcome tells them apart.
TEST_F(DigestLink, ARefusalAndAnEarlyEndFinishWithoutALine) {
    set_closed(true);
    // The request itself is valid, so the closed store alone causes the refusal, and the answer
    // function is never reached.
    auto refused = serve({Step::data(request_line)}, {});
    ASSERT_TRUE(refused.outcome);
    EXPECT_EQ(digest_serve_outcome_debug(*refused.outcome), "Refused");
    EXPECT_TRUE(refused.asked.empty());
    ASSERT_EQ(refused.sends.size(), 1u);
    EXPECT_EQ(refused.sends[0].bytes, "");
    EXPECT_TRUE(refused.sends[0].finish);

    // Opened again, or the second run could end as Refused before its empty stream had been looked
    // at.
    set_closed(false);
    auto ended = serve({Step::end()}, {});
    ASSERT_TRUE(ended.outcome);
    EXPECT_EQ(digest_serve_outcome_debug(*ended.outcome), "BadRequest(\"stream ended before a request\")");
    ASSERT_EQ(ended.sends.size(), 1u);
    EXPECT_EQ(ended.sends[0].bytes, "");
}

}  // namespace
}  // namespace vyn::net::xnode::digest_link_test
