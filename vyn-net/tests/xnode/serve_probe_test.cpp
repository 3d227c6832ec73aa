// The serve probe's two ends against a scripted broker: which line answers
// which stream, and the ends of a stream without a request or a reply.
#include <gtest/gtest.h>

#include "vyn/net/xnode/serve_probe.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::net::xnode::serve_probe_test {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
constexpr std::uint64_t stream = 9;
const std::string request_line = "{\"kind\":\"request\",\"serve_probe\":\"lab\"}\n";

// The home directory is handed to the code under test as an argument, so this fixture sets no
// environment variable.
class ServeProbe : public ::testing::Test {
  protected:
    // Writes two held subnets, "lab" and "home". No attachment file is written, and the tests
    // below still see "lab" as served: without that file no subnet counts as detached.
    void SetUp() override {
        store::SubnetStore subnets;
        for (const char* name : {"lab", "home"}) {
            store::SubnetRecord record;
            record.name = name;
            subnets.subnets.push_back(record);
        }
        ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home_.path)));
    }
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    struct Served {
        std::expected<ServeProbeOutcome, vyn::wire::IoError> outcome;
        std::vector<FakeBroker::StreamSend> sends;
    };
    // Plays the script to the serving end and collects its outcome and sends. The client lives in
    // the inner block and is gone before the sends are read.
    Served serve(std::vector<Step> script) {
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, std::move(script));
        Served out{std::unexpected(vyn::wire::IoError{}), {}};
        {
            auto client = vyn::wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
            EXPECT_TRUE(client);
            out.outcome = serve_probe_serve(*client, stream, home_.path);
        }
        // The broker may note the send a little after the serving call returns, so the list is
        // polled before it is copied.
        test_support::eventually([&] { return !broker.stream_sends().empty(); }, 1s);
        out.sends = broker.stream_sends();
        return out;
    }

    test_support::TempDir home_;
    test_support::TempDir runtime_;
};

TEST_F(ServeProbe, AnswersTheFirstRequestOnlyWithOneFinishedLine) {
    const std::string reply_true = "{\"kind\":\"reply\",\"serving\":true}\n";
    struct Case {
        const char* what;
        std::vector<Step> script;
        const char* subnet;
        bool serving;
    };
    // In the second row both subnets are held, so the answer would be true for either. That the
    // first request was taken shows in the outcome's subnet and in the single send. In the third
    // row the first chunk is twelve characters, {"kind":"req, and a foreign "x" with a newline
    // follows. Mixed into the same buffer, it would break the line in two.
    const Case cases[] = {
        {"garbage and a reply before it", {Step::data("nonsense\n" + reply_true + request_line)}, "lab", true},
        {"two requests in one chunk",
         {Step::data(request_line + "{\"kind\":\"request\",\"serve_probe\":\"home\"}\n")}, "lab", true},
        {"split across two chunks",
         {Step::data(request_line.substr(0, 12)), Step::other_stream_data("x\n"), Step::data(request_line.substr(12))},
         "lab", true},
        {"a subnet not held", {Step::data("{\"kind\":\"request\",\"serve_probe\":\"other\"}\n")}, "other", false},
    };
    for (const auto& c : cases) {
        auto served = serve(c.script);
        ASSERT_TRUE(served.outcome) << c.what << ": " << served.outcome.error().text();
        // A subnet that is not held is answered as well, with false. The kind says that a reply
        // was given, not that the subnet is served.
        EXPECT_EQ(*served.outcome, (ServeProbeOutcome{ServeProbeOutcome::Kind::Answered, c.subnet, c.serving, {}}))
            << c.what;
        ASSERT_EQ(served.sends.size(), 1u) << c.what;
        EXPECT_EQ(served.sends[0].bytes, fmt::format("{{\"kind\":\"reply\",\"serving\":{}}}\n", c.serving));
        EXPECT_TRUE(served.sends[0].finish);
    }
    EXPECT_EQ(serve_probe_outcome_debug(ServeProbeOutcome{ServeProbeOutcome::Kind::Answered, "lab", true, {}}),
              "Answered { subnet: \"lab\", serving: true }");
}

TEST_F(ServeProbe, FollowsTheDetachedSet) {
    const auto file = store::attachment_store_path_in(home_.path);
    // The list names the detached subnets, so saving "lab" here takes it out of service while it
    // stays in the subnet store.
    ASSERT_TRUE(store::attachment_store_save_at(store::attachment_store_from_list({"lab"}), file));
    EXPECT_FALSE(subnet_is_served_in(home_.path, "lab"));
    // Asks over the stream too, so that the direct check and the served answer are seen to agree.
    auto detached = serve({Step::data(request_line)});
    ASSERT_TRUE(detached.outcome);
    EXPECT_FALSE(detached.outcome->serving);
    // With an empty list "lab" is served again. The file is read anew on the call, with no restart
    // or reload between.
    ASSERT_TRUE(store::attachment_store_save_at(store::attachment_store_from_list({}), file));
    EXPECT_TRUE(subnet_is_served_in(home_.path, "lab"));
}

TEST_F(ServeProbe, AnEndBeforeARequestIsABadRequestWithAnEmptyFinish) {
    // The line before the end is a valid reply, but replies are not requests: the server passes
    // over it and still finds the stream ended too early.
    auto ended = serve({Step::data("{\"kind\":\"reply\",\"serving\":true}\n"), Step::end()});
    ASSERT_TRUE(ended.outcome);
    EXPECT_EQ(serve_probe_outcome_debug(*ended.outcome), "BadRequest(\"stream ended before a request\")");
    ASSERT_EQ(ended.sends.size(), 1u);
    EXPECT_EQ(ended.sends[0].bytes, "");
    EXPECT_TRUE(ended.sends[0].finish);

    // A broker error is returned as an error with its text, while an early end is an ordinary
    // outcome.
    auto failed = serve({Step::broker_error("lease canceled")});
    ASSERT_FALSE(failed.outcome);
    EXPECT_EQ(failed.outcome.error().text(), "lease canceled");
}

TEST_F(ServeProbe, TheAskerReadsTheFirstReplyAndAnEndAsFalse) {
    struct Case {
        std::vector<Step> script;
        bool serving;
    };
    // The first row puts a request and junk ahead of the reply, and both are skipped. In the
    // second the first reply stands, though a later one says otherwise. In the third the stream
    // ends without a reply, which comes back as false, so a caller cannot tell that from a peer
    // that answered no.
    const Case cases[] = {
        {{Step::data(request_line + "junk\n{\"kind\":\"reply\",\"serving\":true}\n")}, true},
        {{Step::data("{\"kind\":\"reply\",\"serving\":false}\n{\"kind\":\"reply\",\"serving\":true}\n")}, false},
        {{Step::other_stream_end(), Step::end()}, false},
    };
    for (const auto& c : cases) {
        FakeBroker broker(socket(), {});
        // The asker opens its own stream, so the script goes on the id the broker will hand out
        // next and not on the constant used for serving.
        broker.script_stream(broker.next_stream_id, c.script);
        auto client = vyn::wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
        ASSERT_TRUE(client);
        // The 3 is the connection to open the stream on, as the check at the end of the loop
        // confirms.
        auto asked = serve_probe_ask(*client, 3, "lab");
        ASSERT_TRUE(asked) << asked.error().text();
        EXPECT_EQ(*asked, c.serving);
        test_support::eventually([&] { return !broker.stream_sends().empty(); }, 1s);
        const auto sends = broker.stream_sends();
        ASSERT_EQ(sends.size(), 1u);
        // The asker sends the very line that the serving tests feed to the other end, which ties
        // the two halves to one format.
        EXPECT_EQ(sends[0].bytes, request_line);
        EXPECT_TRUE(sends[0].finish);
        EXPECT_EQ(broker.streams_opened_on(), std::vector<std::uint64_t>{3});
    }
}

}  // namespace
}  // namespace vyn::net::xnode::serve_probe_test
