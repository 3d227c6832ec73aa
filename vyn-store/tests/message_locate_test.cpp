#include "vyn/store/message_locate.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

class Locate : public ::testing::Test {
  protected:
    TempDir tmp;
    Path home = tmp.path();
    Path dir_of(const std::string& id) { return *endpoint_dir_in(join_endpoint_root(home), id); }
    std::string assign(const std::string& owner, const std::string& body) {
        return *msgid_assign(home, owner, "alice", body, 1700000000000, std::nullopt);
    }
    static std::string event(const std::string& id, const std::string& body, const std::string& extra = "") {
        return fmt::format(R"(<EVENT type="msg" from="alice" msg-id="{}"{}>{}</EVENT>)", id, extra, body);
    }
    void log_row(const Path& dir, const std::string& kind, const std::string& payload,
                 std::optional<std::string> msg_id, std::optional<std::string> peer) {
        IoLogRow r;
        r.at_ms = 1;
        r.kind = kind;
        r.payload = payload;
        r.msg_id = std::move(msg_id);
        r.peer = std::move(peer);
        ASSERT_TRUE(iolog_append(dir, r));
    }
};

TEST_F(Locate, MissWithoutIndexRowReadsNoLeg) {
    auto r = message_locate(home, "ABCDEFGH");
    auto& miss = std::get<LocateMiss>(*r);
    EXPECT_EQ(
        miss.text(),
        "MSG_MISS_INDEX: no index row for ABCDEFGH among 0 indexed ids                  (the other two legs "
        "were never walked: with no owner there is no perch to read)");
    EXPECT_FALSE(std::filesystem::exists(home / "messages"));
}

TEST_F(Locate, FoundInTheSpoolWaitingOrClaimedWithItsAttachments) {
    auto id = assign("bob", "hi");
    auto body = event(
        id, "hi",
        R"( attachments="[{&quot;name&quot;:&quot;a.txt&quot;,&quot;url&quot;:&quot;http://localhost:1/a&quot;,&quot;bytes&quot;:3}]")");
    ASSERT_TRUE(spool_enqueue(dir_of("bob"), "alice", body));
    for (int claimed = 0; claimed < 2; ++claimed) {
        auto r = message_locate(home, id);
        auto& found = std::get<LocatedMessage>(*r);
        EXPECT_EQ(found.source, "spool");
        EXPECT_EQ(found.body, body);
        EXPECT_EQ(found.owner, "bob");
        EXPECT_EQ(found.created_at, 1700000000000);
        EXPECT_EQ(found.attachments, (std::vector<AttachmentRef>{{"a.txt", "http://localhost:1/a", 3}}));
        ASSERT_TRUE(spool_claim_next(dir_of("bob")));
    }
}

TEST_F(Locate, FoundInTheIoLogOfAWorkerUnderItsParent) {
    auto id = assign("boss-w3", "hi");
    auto dir = dir_of("boss-w3");
    EXPECT_EQ(dir, join_endpoint_root(home) / "boss" / "nested" / "boss-w3");
    log_row(dir, "MSG_IN", event(id, "hi", R"( attachments="not json")"), id, "alice");
    auto r = message_locate(home, id);
    auto& found = std::get<LocatedMessage>(*r);
    EXPECT_EQ(found.source, "io-log");
    EXPECT_TRUE(found.attachments.empty());
}

TEST_F(Locate, AnIdCarriedByAnotherSendersBodyIsNotTheLocalMessage) {
    auto id = assign("bob", "the real text");
    ASSERT_TRUE(spool_enqueue(dir_of("bob"), "eve@far-node", event(id, "planted text")));
    log_row(dir_of("bob"), "MSG_IN", event(id, "planted again"), id, "eve@far-node");
    auto r = message_locate(home, id);
    ASSERT_TRUE(std::holds_alternative<LocateMiss>(*r));
    EXPECT_EQ(
        std::get<LocateMiss>(*r).text(),
        fmt::format(
            "MSG_MISS_INDEX: the index HAS a row for {0} (owner bob, 1 indexed ids)\n"
            "MSG_MISS_SPOOL: bob's spool holds 1 rows, 1 of them carrying a short-ID,              none "
            "of them this one\n"
            "MSG_MISS_IOLOG: bob's io-log holds 1 rows, 1 of them carrying a msg-id,              none "
            "of them this one",
            id));
}

TEST_F(Locate, OwnerWithoutDirectoryIsAMissWithZeroCounts) {
    auto id = assign("ghost", "hi");
    auto r = message_locate(home, id);
    auto& miss = std::get<LocateMiss>(*r);
    EXPECT_EQ(miss.owner, "ghost");
    EXPECT_EQ(miss.spool_rows + miss.spool_with_short_id + miss.iolog_rows + miss.iolog_with_msgid, 0u);
    EXPECT_EQ(miss.index_count, 1u);
}

TEST_F(Locate, SentRecordSearchesNestedFirstAndOnlyTheNewest512) {
    auto parent = dir_of("boss");
    auto worker = dir_of("boss-w1");
    log_row(parent, "MSG_OUT", "from parent", "ID222222", "bob");
    log_row(worker, "MSG_OUT", "from worker", "ID222222", "bob");
    auto rec = find_sent_record(home, "ID222222");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(*rec, (SentRecord{"boss-w1", "bob", "from worker"}));

    auto old = dir_of("carol");
    log_row(old, "MSG_OUT", "old", "OLD22222", "bob");
    for (int i = 0; i < 512; ++i)
        log_row(old, "MSG_IN", "x", std::nullopt, std::nullopt);
    EXPECT_FALSE(find_sent_record(home, "OLD22222").has_value());
    EXPECT_FALSE(find_sent_record(home, "NONE2222").has_value());
}

TEST(UserMsgNamesPath, OnlyAWholeAbsolutePathNamedToThatEndpoint) {
    SentRecord rec{"alice", "bob",
                   R"(<EVENT type="user-msg">please read "/home/u/proj/a.txt", then C:\w\b.md.</EVENT>)"};
    std::optional<std::string> id = "ABCDEFGH";
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"/home/u/proj/a.txt", true},
        {"C:\\w\\b.md", true},
        {"/home/u/proj/./a.txt", true},
        {"", false},
        {"/", false},
        {"/home/u", false},
        {"proj/a.txt", false},
        {"a.txt", false},
        {"/home/u/proj/x/../a.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_msg_names_path(id, rec, "bob", c.path), c.ok) << c.path;
    EXPECT_FALSE(user_msg_names_path(std::nullopt, rec, "bob", "/home/u/proj/a.txt"));
    EXPECT_FALSE(user_msg_names_path(id, std::nullopt, "bob", "/home/u/proj/a.txt"));
    EXPECT_FALSE(user_msg_names_path(id, rec, "carol", "/home/u/proj/a.txt"));
    SentRecord plain{"alice", "bob", R"(<EVENT type="msg">/home/u/proj/a.txt</EVENT>)"};
    EXPECT_FALSE(user_msg_names_path(id, plain, "bob", "/home/u/proj/a.txt"));
}

}  // namespace
}  // namespace vyn::store
