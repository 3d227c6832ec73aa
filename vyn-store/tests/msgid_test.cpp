#include "vyn/store/msgid.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

TEST(MsgId, PrefixIsBase32OfTheDigest) {
    std::array<std::uint8_t, 32> digest{};
    digest[0] = 0xff;  // 11111 111.. -> "7" then "7" (bits 5..9 = 111 00)
    EXPECT_EQ(short_id_prefix(digest, 3), "74A");
    std::array<std::uint8_t, 32> ones;
    ones.fill(0xff);
    auto full = short_id_prefix(ones, 52);
    EXPECT_EQ(full.substr(0, 51), std::string(51, '7'));
    EXPECT_EQ(full.back(), 'Q');  // one real bit, four bits past the end read as 0: 10000
}

TEST(MsgId, SameMessageGetsLongerIdsThenTheNextNonce) {
    TempDir tmp;
    auto home = tmp.path();
    auto first = msgid_assign(home, "bob", "alice", "hello", 1700000000000, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->size(), 8u);
    EXPECT_TRUE(std::filesystem::exists(home / "messages" / "index.db"));
    // Owner and reply-to do not enter the digest.
    auto second = msgid_assign(home, "carol", "alice", "hello", 1700000000000, "PARENT22");
    EXPECT_EQ(*second, short_id_prefix(short_id_digest("alice", "hello", 1700000000000, 0), 9));
    EXPECT_TRUE(second->starts_with(*first));
    for (int i = 3; i <= 45; ++i)
        ASSERT_TRUE(msgid_assign(home, "bob", "alice", "hello", 1700000000000, std::nullopt));
    auto forty_sixth = msgid_assign(home, "bob", "alice", "hello", 1700000000000, std::nullopt);
    EXPECT_EQ(*forty_sixth, short_id_prefix(short_id_digest("alice", "hello", 1700000000000, 1), 8));
    EXPECT_EQ(*msgid_count(home), 46u);

    auto row = msgid_lookup(home, *second);
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ(**row, (MessageIdRow{*second, "carol", "alice", 1700000000000, "PARENT22"}));
    std::string lower = *first;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(c));
    EXPECT_FALSE(msgid_lookup(home, lower)->has_value());
}

TEST(MsgId, AnEmptyOwnerIsStoredAsEmptyText) {
    TempDir tmp;
    auto id = msgid_assign(tmp.path(), std::string_view{}, std::string_view{}, "body", 5, std::nullopt);
    ASSERT_TRUE(id) << id.error().text();
    auto row = msgid_lookup(tmp.path(), *id);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->owner, "");
    EXPECT_EQ((*row)->from_id, "");
}

// Only a clash on the id moves on to the next candidate. A refusal that every
// candidate would meet (here a NOT NULL column the insert does not fill) is
// returned at once; it runs in a child under an alarm so that a regression
// ends the child instead of hanging the suite.
TEST(MsgId, InsertTellsATakenIdFromAnyOtherRefusal) {
    TempDir tmp;
    {
        auto db = msgid_open(tmp / "taken.db");
        ASSERT_TRUE(db);
        auto first = short_id_prefix(short_id_digest("alice", "hi", 7, 0), short_id_min_len);
        auto st = db->prepare("INSERT INTO message_ids VALUES (?1, 'x', 'y', 1, NULL)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, first).run());
        auto id = msgid_insert_unique(*db, "bob", "alice", "hi", 7, std::nullopt);
        ASSERT_TRUE(id) << id.error().text();
        EXPECT_EQ(*id, short_id_prefix(short_id_digest("alice", "hi", 7, 0), short_id_min_len + 1));
    }

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        auto db = Database::open(tmp / "strict.db");
        if (!db || !db->exec("CREATE TABLE message_ids (short_id TEXT PRIMARY KEY, owner TEXT NOT NULL, "
                             "from_id TEXT NOT NULL, created_at INTEGER NOT NULL, reply_to TEXT, "
                             "extra TEXT NOT NULL)"))
            ::_exit(2);
        auto id = msgid_insert_unique(*db, "bob", "alice", "hi", 7, std::nullopt);
        ::_exit(!id && id.error().extended_code == SQLITE_CONSTRAINT_NOTNULL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the insert kept looping (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MsgId, LookupAndCountOnANodeWithoutIndexCreateNothing) {
    TempDir tmp;
    EXPECT_FALSE(msgid_lookup(tmp.path(), "ABCDEFGH")->has_value());
    EXPECT_EQ(*msgid_count(tmp.path()), 0u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "messages"));
}

// A node's first row (its index has no log yet) is committed synced and names
// no log to flush; later rows name the log, are seen by the next reader before
// any flush, and the flush succeeds, as it does for a log a checkpoint removed.
TEST(MsgId, ARowWhoseFlushComesLaterIsSeenAtOnce) {
    TempDir tmp;
    auto home = tmp.path();
    auto first = msgid_assign_sync_later(home, "bob", "alice", "one", 1, std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->log.empty());
    EXPECT_TRUE(msgid_sync_log(first->log));

    auto second = msgid_assign_sync_later(home, "bob", "alice", "two", 2, std::string("ABCDEFGH"));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->log.string(), msgid_index_path(home).string() + "-wal");
    auto row = msgid_lookup(home, second->short_id);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ(**row, (MessageIdRow{second->short_id, "bob", "alice", 2, std::string("ABCDEFGH")}));
    EXPECT_TRUE(msgid_sync_log(second->log));
    EXPECT_EQ(*msgid_count(home), 2u);

    EXPECT_TRUE(msgid_sync_log(tmp / "messages" / "gone.db-wal"));
}

TEST(MsgId, ShortIdForm) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {std::string(7, 'A'), false},  {std::string(8, 'A'), true}, {std::string(52, '7'), true},
        {std::string(53, 'A'), false}, {"ABCDEFGh", false},         {"ABCDEFG0", false},
        {"ABCDEFG1", false},           {"ABCDEFG8", false},         {"ABCDEFG9", false},
        {"ABCD EFG", false},           {"ABCDEFG\xc3\x89", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_short_id(c.text), c.ok) << c.text;
}

TEST(MsgId, ConcurrentAssignmentsOfOneMessageGetDistinctIds) {
    TempDir tmp;
    auto home = tmp.path();
    ASSERT_TRUE(msgid_open(msgid_index_path(home)).has_value());
    constexpr int procs = 5, each = 6;
    testing::expect_children_succeed(testing::fork_children(procs, [&](int p) {
        std::ofstream out(tmp / fmt::format("ids-{}", p));
        for (int i = 0; i < each; ++i) {
            auto id = msgid_assign(home, "bob", "alice", "same", 42, std::nullopt);
            if (!id) return false;
            out << *id << '\n' << std::flush;
        }
        return true;
    }));
    std::set<std::string> ids;
    for (int p = 0; p < procs; ++p) {
        std::ifstream in(tmp / fmt::format("ids-{}", p));
        for (std::string line; std::getline(in, line);)
            EXPECT_TRUE(ids.insert(line).second) << line;
    }
    EXPECT_EQ(ids.size(), std::size_t{procs * each});
    EXPECT_EQ(*msgid_count(home), std::uint64_t{procs * each});
}

}  // namespace
}  // namespace vyn::store
