/*
 * Tests a history of sessions kept as one JSON object per line in `sessions.log`, along with the
 * helpers that name triggers and compare working directories. An append depends on what is already
 * in the log: the last entry decides whether the new one is a repeat and which ordinal it gets,
 * and entries beyond 64 fall off the front. Reading never changes the file, whereas an append also
 * drops bad lines and stores missing ordinals. A log that cannot be read at all makes the append
 * fail, so the history is not overwritten.
 */
#include "vyn/store/sessions_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

// The ordinal of 99 must never reach the file: append assigns its own, as the first expected line
// shows with 0.
SessionEntry entry(std::string sid, SessionTrigger trigger = SessionTrigger::Boot) {
    return SessionEntry{"2026-12-16T23:00:00Z", std::move(sid), trigger, std::nullopt, 99, std::nullopt};
}

std::string read_all(const Path& p) {
    // Binary mode hands back the exact bytes, so line endings and invalid UTF-8 compare as they
    // were written.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SessionsLog, AppendsWithOrdinalsSkipsARepeatAndKeepsTheLast64) {
    TempDir tmp;
    Path dir = tmp.path() / "ep";
    // A missing directory reads as an empty log, and the first append creates it.
    EXPECT_TRUE(sessions_log_read(dir).empty());
    auto first = entry("s1");
    first.cwd = "/work";
    first.adapter = "claude";
    // The result has three outcomes: true for a line written, false for a repeat that was skipped,
    // or an error. Comparing with true checks for the first; a bare ASSERT_TRUE on the result
    // shows only that there was no error.
    EXPECT_EQ(sessions_log_append(dir, first), true);
    EXPECT_EQ(
        read_all(dir / "sessions.log"),
        R"({"ts":"2026-12-16T23:00:00Z","session_id":"s1","trigger":"boot","cwd":"/work","ordinal":0,"adapter":"claude"})"
        "\n");
    EXPECT_EQ(sessions_log_append(dir, entry("s1", SessionTrigger::Compact)), false);  // same last session
    EXPECT_EQ(sessions_log_append(dir, entry("s2", SessionTrigger::Clear)), true);
    EXPECT_EQ(sessions_log_append(dir, entry("s1")), true);  // only the last entry counts
    auto all = sessions_log_read(dir);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].trigger, SessionTrigger::Clear);
    // The skipped repeat used up no number: s1, s2 and the second s1 hold 0, 1 and 2.
    EXPECT_EQ(all[2].ordinal, 2u);

    // 3 + 70 = 73 entries carry ordinals 0 to 72, of which the last 64 stay, from 9 on. New
    // ordinals continue from the last entry's ordinal; counting the lines would repeat numbers
    // once the log is full.
    for (int i = 0; i < 70; ++i)
        ASSERT_TRUE(sessions_log_append(dir, entry("t" + std::to_string(i))));
    all = sessions_log_read(dir);
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(all.back().session_id, "t69");
    EXPECT_EQ(all.back().ordinal, 72u);
    EXPECT_EQ(sessions_log_tail(dir, 2).front().session_id, "t68");
}

TEST(SessionsLog, BadLinesAreSkippedAndDroppedByTheNextAppend) {
    TempDir tmp;
    Path dir = tmp.path();
    // Two of these lines are good: the first despite its CRLF ending, and the last despite its
    // unknown key. The text that is not JSON, the blank lines, the unknown trigger and the
    // negative ordinal are each skipped without harm to their neighbours.
    std::ofstream(dir / "sessions.log") << R"({"ts":"a","session_id":"x","trigger":"boot"})"
                                           "\r\n"
                                        << "not json\n\n   \n"
                                        << R"({"ts":"b","session_id":"y","trigger":"nap"})"
                                           "\n"
                                        << R"({"ts":"c","session_id":"z","trigger":"clear","ordinal":-1})"
                                           "\n"
                                        << R"({"ts":"d","session_id":"w","trigger":"compact","extra":1})"
                                           "\n";
    auto all = sessions_log_read(dir);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].session_id, "x");
    EXPECT_EQ(all[1].session_id, "w");
    ASSERT_TRUE(sessions_log_append(dir, entry("v")));
    all = sessions_log_read(dir);
    ASSERT_EQ(all.size(), 3u);
    // x and w had no ordinals in the file. The append stored their positions, 0 and 1, and gave v
    // the next number.
    EXPECT_EQ(all[0].ordinal, 0u);
    EXPECT_EQ(all[1].ordinal, 1u);
    EXPECT_EQ(all[2].ordinal, 2u);
}

}  // namespace
}  // namespace vyn::store

namespace vyn::store {
namespace {

using testing::TempDir;

TEST(SessionsLog, TailNumberedFillsOrdinalsByPositionInTheWholeLog) {
    TempDir tmp;
    {
        // The inner scope closes the stream, so all five lines are on disk before they are read.
        std::ofstream out(tmp / "sessions.log");
        for (int i = 0; i < 5; ++i)
            out << R"({"ts":"t","session_id":"s)" << i << R"(","trigger":"boot"})"
                << "\n";
    }
    const std::string before = read_all(tmp / "sessions.log");
    // Positions count from the start of the log, not of the tail: the last two of five are 3 and
    // 4.
    auto tail = sessions_log_tail_numbered(tmp.path(), 2);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].session_id, "s3");
    EXPECT_EQ(tail[0].ordinal, 3u);
    EXPECT_EQ(tail[1].ordinal, 4u);
    EXPECT_EQ(read_all(tmp / "sessions.log"), before) << "reading changes nothing";
    EXPECT_TRUE(sessions_log_tail_numbered(tmp.path(), 0).empty());
    auto all = sessions_log_tail_numbered(tmp.path(), 9);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].ordinal, 0u);
    EXPECT_EQ(sessions_log_tail(tmp.path(), 2)[0].ordinal, std::nullopt)
        << "the plain tail leaves them unset";

    // Ordinals already in the file are kept.
    std::ofstream(tmp / "sessions.log", std::ios::app)
        << R"({"ts":"t","session_id":"x","trigger":"clear","ordinal":40})"
        << "\n";
    // s4 still gets its position, 4, while x keeps its stored 40 although it stands at position 5.
    tail = sessions_log_tail_numbered(tmp.path(), 2);
    EXPECT_EQ(tail[0].ordinal, 4u);
    EXPECT_EQ(tail[1].ordinal, 40u);
}

// A log that is there but cannot be read is never replaced by a one-line history.
TEST(SessionsLog, AnUnreadableLogRefusesTheAppendAndStaysAsItIs) {
    TempDir tmp;
    // The first line is good by itself, but the invalid UTF-8 after it makes the whole file
    // unreadable, unlike a bad line that is merely skipped. Read returns an empty list here, so
    // append must tell this case from an empty log or it would wipe out the first line.
    const std::string not_text = "{\"ts\":\"a\",\"session_id\":\"x\",\"trigger\":\"boot\"}\n\xff\xfe\n";
    std::ofstream(tmp / "sessions.log", std::ios::binary) << not_text;
    EXPECT_TRUE(sessions_log_read(tmp.path()).empty());
    auto refused = sessions_log_append(tmp.path(), entry("new"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find((tmp / "sessions.log").string()), std::string::npos)
        << refused.error().text();
    EXPECT_EQ(read_all(tmp / "sessions.log"), not_text);

    TempDir other;
    std::filesystem::create_directory(other / "sessions.log");  // cannot be read as a file
    auto also = sessions_log_append(other.path(), entry("new"));
    ASSERT_FALSE(also);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(also.error().text().rfind("cannot read " + (other / "sessions.log").string(), 0), 0u)
        << also.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(other / "sessions.log"));
}

// Writers in several processes each keep their line and their own ordinal.
TEST(SessionsLog, ConcurrentAppendsKeepEveryLine) {
    TempDir tmp;
    // The directory does not exist before the fork, so the children also race to create it.
    const Path dir = tmp / "ep";
    constexpr int children = 6;
    constexpr int per_child = 8;
    // Each session id is different, so the repeat rule skips nothing, and 6 * 8 = 48 lines stay
    // below the limit of 64.
    auto kids = testing::fork_children(children, [&](int c) {
        for (int i = 0; i < per_child; ++i)
            if (!sessions_log_append(dir, entry("c" + std::to_string(c) + "-" + std::to_string(i))))
                return false;
        return true;
    });
    testing::expect_children_succeed(kids);
    auto all = sessions_log_read(dir);
    ASSERT_EQ(all.size(), std::size_t{children * per_child});
    // Ordinals 0 to 47 in file order show that no two writers worked from the same last entry.
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].ordinal, i);
}

// The trigger words are the ones stored in the log. If one changed, lines already written with the
// old word would be skipped as unknown.
TEST(SessionsLog, WordsOfTriggersAndLinkBases) {
    EXPECT_EQ(session_trigger_name(SessionTrigger::Boot), "boot");
    EXPECT_EQ(session_trigger_name(SessionTrigger::Clear), "clear");
    EXPECT_EQ(session_trigger_name(SessionTrigger::Compact), "compact");
    EXPECT_EQ(project_link_basis_name(ProjectLinkBasis::SessionCwd), "session-cwd");
    EXPECT_EQ(project_link_basis_name(ProjectLinkBasis::OriginCwd), "origin-cwd");
    EXPECT_EQ(project_link_basis_name(ProjectLinkBasis::ContextRecency), "context-recency");
}

TEST(WorkingDirectories, KeysAndContainment) {
    // A key has forward slashes, lower case and no trailing slash, so different spellings of one
    // directory compare equal.
    EXPECT_EQ(cwd_key("C:\\Work\\Proj\\src\\"), "c:/work/proj/src");
    // The last sigma becomes the final form, U+03C2, which depends on its place in the word;
    // mapping each character alone would give U+03C3.
    EXPECT_EQ(cwd_key("/Home/\u00c4RGER/\u039f\u0394\u039f\u03a3//"),
              "/home/\u00e4rger/\u03bf\u03b4\u03bf\u03c2")
        << "full lower-casing, final sigma included";
    // An invalid byte turns into U+FFFD, so making a key does not fail on a path that is not
    // UTF-8.
    EXPECT_EQ(cwd_key("/x/\xff"), "/x/\xef\xbf\xbd");
    EXPECT_EQ(cwd_key("///"), "");
    EXPECT_EQ(index_dir_in("/h"), Path("/h/index"));

    // A directory lies within itself, and containment goes by whole segments: Project2 starts with
    // Proj but is not inside it. An empty key contains nothing; otherwise "/" would hold every
    // path.
    struct Case {
        const char* a;
        const char* b;
        bool within;
    } cases[] = {
        {"C:\\Work\\Proj\\src", "c:/work/proj/", true},
        {"C:\\Work\\Project2", "C:\\Work\\Proj", false},
        {"/a/b", "/", false},  // a key made only of slashes is empty
        {"/", "/", false},
        {"/a/b", "/a/b", true},
        {"/a/b/", "/A/B", true},
        {"/a", "/a/b", false},
        {"", "", false},
        {"/work/ÉTÉ/x", "/work/été", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " within " + c.b);
        EXPECT_EQ(cwd_within(c.a, c.b), c.within);
    }
}

}  // namespace
}  // namespace vyn::store
