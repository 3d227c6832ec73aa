// The remote shell, digest and rest-edge calls against a scripted broker:
// the peer's reply becomes Done, NoEdge, Refused or Failed with the node; a
// target this node holds or no node holds is never dialed; the rest edge
// repeats its attempt once, under a fresh op number, when the broker says the
// first one's stream is no longer held; and the digest pull, not part of this
// build, fails plainly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/wansend/remote_call.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::cli::wansend::remote_call_test {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
using ::testing::HasSubstr;
namespace reg = net::registry;

const std::string peer_b = proto::public_key_hex(proto::signing_key_public(proto::signing_key_generate()));
constexpr std::uint64_t stream = 5;  // the fake's first stream id
const std::string no_longer_held =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id";

class RemoteCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        auto own = own_node_identity(home_.path);
        ASSERT_TRUE(own) << own.error();
        own_ = *own;
        ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(home_.path), peer_b,
                                               store::PeerAddress{{"id", peer_b}}));
        reg::SubnetRegistry lab;
        lab.by_id["bob"] = {instance(peer_b)};
        lab.by_id["mine"] = {instance(own_)};
        std::filesystem::create_directories(store::registry_dir_in(home_.path));
        std::ofstream(store::registry_dir_in(home_.path) / "lab.json") << reg::subnet_registry_file_text(lab);
    }
    static reg::Instance instance(const std::string& node) {
        reg::Instance i;
        i.node = node;
        return i;
    }
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }
    BrokerLink link(std::chrono::milliseconds deadline = 2s) {
        return [this, deadline]() -> std::expected<wire::BrokerClient, std::string> {
            auto client = wire::broker_connect_with_reader(socket(), 0, deadline, /*quiet=*/true);
            if (!client) return std::unexpected(client.error().text());
            return std::move(*client);
        };
    }
    std::string counter() const { return test_support::read_file(store::cli_ops_path_in(home_.path)); }

    test_support::TempDir runtime_;
    test_support::TempDir home_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    std::string own_;
};

TEST_F(RemoteCalls, ARestReplyBecomesTheOutcomeWithTheNode) {
    using K = RestCallOutcome::Kind;
    struct Case {
        const char* name;
        std::vector<Step> script;
        K kind;
        ReplyTexts payload;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"edge",
         {Step::data("{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Active->Suspended\"}\n")},
         K::Done,
         {"edge", "Active->Suspended"},
         ""},
        {"no edge", {Step::data("{\"kind\":\"reply\",\"outcome\":\"no_edge\",\"detail\":\"\"}\n")}, K::NoEdge, {}, ""},
        {"fail",
         {Step::data("{\"kind\":\"reply\",\"outcome\":\"fail\",\"detail\":\"no such endpoint\"}\n")},
         K::Failed,
         {},
         "no such endpoint"},
        {"closed without a reply", {Step::end()}, K::Refused, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        const auto out = rest_edge_cli(home_.path, "bob", "suspend", link());
        EXPECT_EQ(out.kind, c.kind) << out.text;
        EXPECT_EQ(out.node, peer_b);
        EXPECT_EQ(out.payload, c.payload);
        EXPECT_EQ(out.detail, c.detail);
    }
    // One draw per call, and each record names its call's op id.
    EXPECT_EQ(counter(), "4");
}

TEST_F(RemoteCalls, ASilentPeerEndsTheRestEdgeAsAnErrorNotAHang) {
    FakeBroker broker(socket(), {});
    const auto out = rest_edge_cli(home_.path, "bob", "wake", link(300ms));
    EXPECT_EQ(out.kind, RestCallOutcome::Kind::Error);
    EXPECT_FALSE(out.text.empty());
}

TEST_F(RemoteCalls, AStreamNoLongerHeldIsTriedOnceMoreUnderAFreshOpNumber) {
    {
        FakeBroker broker(socket(), {});
        broker.stream_open_errors = {no_longer_held};
        broker.script_stream(stream, {Step::data("{\"kind\":\"reply\",\"outcome\":\"no_edge\",\"detail\":\"\"}\n")});
        const auto out = rest_edge_cli(home_.path, "bob", "wake", link());
        EXPECT_EQ(out.kind, RestCallOutcome::Kind::NoEdge) << out.text;
        EXPECT_EQ(counter(), "2");
        EXPECT_EQ(broker.stream_open_ops(), (std::vector<std::uint64_t>{1, 2}));
        ASSERT_EQ(broker.stream_sends().size(), 1u);
        EXPECT_EQ(broker.stream_sends()[0].bytes,
                  "{\"kind\":\"request\",\"endpoint\":\"bob\",\"event\":\"wake\",\"op_id\":\"" + own_ + ":cli:2\"}\n");
    }
    // A second such failure is final.
    FakeBroker broker(socket(), {});
    broker.stream_open_errors = {no_longer_held, no_longer_held};
    const auto out = rest_edge_cli(home_.path, "bob", "wake", link());
    EXPECT_EQ(out.kind, RestCallOutcome::Kind::Error);
    EXPECT_EQ(out.text, no_longer_held);
    EXPECT_EQ(counter(), "4");
    EXPECT_EQ(broker.stream_open_ops(), (std::vector<std::uint64_t>{3, 4}));
}

TEST_F(RemoteCalls, OtherFailuresAreNotRetried) {
    FakeBroker broker(socket(), {});
    broker.stream_open_errors = {"connection 3 is gone"};
    const auto out = rest_edge_cli(home_.path, "bob", "wake", link());
    EXPECT_EQ(out.kind, RestCallOutcome::Kind::Error);
    EXPECT_EQ(out.text, "connection 3 is gone");
    EXPECT_EQ(counter(), "1");
}

TEST_F(RemoteCalls, AShellReplyBecomesTheOutcomeAndCarriesTheOpsStamp) {
    using K = ShellCallOutcome::Kind;
    struct Case {
        const char* name;
        std::vector<Step> script;
        K kind;
    };
    const std::vector<Case> cases = {
        {"ok", {Step::data("{\"kind\":\"reply\",\"outcome\":\"ok\",\"detail\":\"relinked\"}\n")}, K::Done},
        {"no shell", {Step::data("{\"kind\":\"reply\",\"outcome\":\"no_shell\",\"detail\":\"\"}\n")}, K::NoEdge},
        {"fail", {Step::data("{\"kind\":\"reply\",\"outcome\":\"fail\",\"detail\":\"busy\"}\n")}, K::Failed},
        {"closed without a reply", {Step::end()}, K::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, c.script);
        const auto out = shell_remote_cli(home_.path, "bob", ShellCallFields{"bob", "sh1", "relink", {}}, link());
        EXPECT_EQ(out.kind, c.kind) << out.text;
        EXPECT_EQ(out.node, peer_b);
        ASSERT_EQ(broker.stream_open_ops().size(), 1u);
        EXPECT_EQ(std::to_string(broker.stream_open_ops()[0]), counter());
    }
}

TEST_F(RemoteCalls, NothingIsDialedForATargetThisNodeOrNoNodeHolds) {
    FakeBroker broker(socket(), {});
    using SK = ShellCallOutcome::Kind;
    using DK = DigestCallOutcome::Kind;
    EXPECT_EQ(rest_edge_cli(home_.path, "mine", "wake", link()).kind, SK::NotRemote);
    EXPECT_EQ(rest_edge_cli(home_.path, "nobody", "wake", link()).kind, SK::NotRemote);
    EXPECT_EQ(shell_remote_cli(home_.path, "mine", ShellCallFields{"mine", "s", "relink", {}}, link()).kind,
              SK::NotRemote);
    EXPECT_EQ(digest_remote_cli(home_.path, "mine", 3, link()).kind, DK::Local);
    EXPECT_EQ(digest_remote_cli(home_.path, "nobody", 3, link()).kind, DK::NotFound);
    const auto bad = rest_edge_cli(home_.path, "bad id!", "wake", link());
    EXPECT_EQ(bad.kind, SK::Error);
    EXPECT_THAT(bad.text, ::testing::StartsWith("bad address: "));
    EXPECT_TRUE(broker.dials().empty());
}

TEST_F(RemoteCalls, APeerThatNeverAnswersADigestPullEndsItOnceTheDeadlinePasses) {
    FakeBroker broker(socket(), {});
    const auto out = digest_remote_cli(home_.path, "bob", std::nullopt, link());
    EXPECT_EQ(out.kind, DigestCallOutcome::Kind::Error);
    EXPECT_EQ(out.text, "the node never answered \u2014 it may be running a version without cross-node digest");
    EXPECT_FALSE(broker.streams_opened_on().empty());
}

TEST_F(RemoteCalls, AFrameFailureEndsTheCallBeforeTheCounter) {
    const BrokerLink down = []() -> std::expected<wire::BrokerClient, std::string> {
        return std::unexpected(std::string("daemon did not come up"));
    };
    const auto out = rest_edge_cli(home_.path, "bob", "wake", down);
    EXPECT_EQ(out.kind, RestCallOutcome::Kind::Error);
    EXPECT_EQ(out.text, "daemon did not come up");
    EXPECT_FALSE(std::filesystem::exists(store::cli_ops_path_in(home_.path)));
}

}  // namespace
}  // namespace vyn::cli::wansend::remote_call_test
