#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vyn/daemon/lifecycle/io_bus.hpp"
#include "vyn/daemon/lifecycle/shell_links.hpp"
#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/lastmsg.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon::lifecycle::io_bus_test {
namespace {

class IoBusFixture : public ::testing::Test {
  protected:
    testing::ScratchDir scratch;
    std::filesystem::path root = scratch.path() / "qavery";
    std::filesystem::path dir = root / "alice";

    void SetUp() override { std::filesystem::create_directories(dir); }
    std::filesystem::path link_shell(const std::string& name, const std::string& token) {
        auto shell = dir / "shells" / name;
        testing::write_text(shell / "link.token", token + "\n");
        return shell;
    }
    std::vector<IoSinkOutcome> emit(const IoBusEvent& event, std::uint64_t at = 500) {
        auto bus = iobus_default_sinks(root, at);
        return io_bus_emit(bus, event);
    }
};

std::vector<std::string> names(const std::vector<IoSinkOutcome>& outcomes) {
    std::vector<std::string> out;
    for (const auto& o : outcomes)
        out.push_back(o.sink);
    return out;
}

TEST_F(IoBusFixture, EverySinkRunsInOrderEvenWhenTheFirstFails) {
    auto shell = link_shell("sh1", "tok");
    std::filesystem::create_directories(shell / "spool.db");  // the shell's spool cannot open
    auto out = emit(io_event_with_peer(io_event_new("alice", "MSG_OUT", "hi"), "bob"));
    EXPECT_EQ(names(out), (std::vector<std::string>{"shell-link", "last-msg", "io-log"}));
    ASSERT_TRUE(out[0].error.has_value());
    EXPECT_EQ(out[0].error->rfind("sh1: ", 0), 0u) << *out[0].error;
    EXPECT_FALSE(out[1].error);
    EXPECT_FALSE(out[2].error);
    EXPECT_EQ(store::iolog_read(dir, 0, std::nullopt).rows.size(), 1u);
    EXPECT_TRUE(store::lastmsg_read(dir, store::LastMsgDirection::Out).has_value());
}

TEST_F(IoBusFixture, LongPayloadIsLoggedAsItsExcerpt) {
    const std::string exact(16384, 'a');
    const std::string over(16385, 'b');
    std::string split(16383, 'c');
    split += "\xC3\xA9";  // the two-byte character straddles the cut
    for (const auto& payload : {exact, over, split})
        emit(io_event_new("alice", "AGENT_OUTPUT", payload));
    auto rows = store::iolog_read(dir, 0, std::nullopt).rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].payload, exact);
    EXPECT_FALSE(rows[0].truncated);
    EXPECT_EQ(rows[1].payload, over.substr(0, 16384));
    EXPECT_TRUE(rows[1].truncated);
    EXPECT_EQ(rows[2].payload, std::string(16383, 'c'));
    EXPECT_TRUE(rows[2].truncated);
}

TEST_F(IoBusFixture, MessageInCarriesPeerAndIdIntoBothStores) {
    auto event =
        io_event_with_msg_id(io_event_with_peer(io_event_new("alice", "MSG_IN", "hello"), "bob"), "k7");
    auto out = emit(event, 1234);
    for (const auto& o : out)
        EXPECT_FALSE(o.error) << o.sink;
    auto rows = store::iolog_read(dir, 0, std::nullopt).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].peer, "bob");
    EXPECT_EQ(rows[0].msg_id, "k7");
    EXPECT_EQ(rows[0].at_ms, 1234u);
    auto last = store::lastmsg_read(dir, store::LastMsgDirection::In);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at_ms, 1234u);
    EXPECT_EQ(last->peer, "bob");
}

TEST_F(IoBusFixture, OtherKindsLeaveLastMessagesAlone) {
    auto out = emit(io_event_new("alice", "TOOL_USE", "ls"));
    EXPECT_FALSE(out[1].error);
    EXPECT_FALSE(store::lastmsg_read(dir, store::LastMsgDirection::In).has_value());
    EXPECT_FALSE(store::lastmsg_read(dir, store::LastMsgDirection::Out).has_value());
}

TEST_F(IoBusFixture, LinkedShellLineVerifiesUnderTheTokenDigest) {
    auto shell = link_shell("sh1", "secret-token");
    std::filesystem::create_directories(dir / "shells" / "unlinked");
    auto event = io_event_with_mid(io_event_new("alice", "AGENT_OUTPUT", "working"), true);
    event.digest_seq = 9;
    auto out = emit(event);
    EXPECT_FALSE(out[0].error);
    auto rows = store::spool_peek_pending(shell);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "");
    const auto& line = (*rows)[0].body;
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string record = line.substr(space + 1);
    const auto key = proto::sha256(std::string_view("secret-token"));
    const auto tag = net::hmac_sha256(
        key,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
    EXPECT_EQ(line.substr(0, space), proto::hex_encode(tag));
    auto parsed = proto::parse_event(record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, "io");
    EXPECT_EQ(proto::event_attr(*parsed, "mid"), "1");
    EXPECT_EQ(proto::event_attr(*parsed, "seq"), "9");
    EXPECT_EQ(proto::event_attr(*parsed, "truncated"), std::nullopt);
    EXPECT_EQ(parsed->body, "working");
    EXPECT_FALSE(std::filesystem::exists(dir / "shells" / "unlinked" / "spool.db"));
}

TEST(IoShellRecord, OnlyExactTriggerWordsAreBoundaries) {
    auto boot = proto::parse_event(io_shell_record(io_event_new("alice", "boot", "ignored")));
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->kind, "boundary");
    EXPECT_EQ(boot->body, "");
    auto capital = proto::parse_event(io_shell_record(io_event_new("alice", "Boot", "x")));
    ASSERT_TRUE(capital);
    EXPECT_EQ(capital->kind, "io");
    EXPECT_EQ(capital->body, "x");
}

TEST_F(IoBusFixture, NoLinkedShellsIsNoError) {
    std::filesystem::create_directories(dir / "shells" / "plain");
    auto out = emit(io_event_new("alice", "AGENT_OUTPUT", "x"));
    EXPECT_FALSE(out[0].error);
}

}  // namespace
}  // namespace vyn::daemon::lifecycle::io_bus_test
