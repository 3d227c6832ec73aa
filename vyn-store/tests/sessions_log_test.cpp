#include "vyn/store/sessions_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

SessionEntry entry(std::string sid, SessionTrigger trigger = SessionTrigger::Boot) {
    return SessionEntry{"2026-12-16T23:00:00Z", std::move(sid), trigger, std::nullopt, 99, std::nullopt};
}

std::string read_all(const Path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SessionsLog, AppendsWithOrdinalsSkipsARepeatAndKeepsTheLast64) {
    TempDir tmp;
    Path dir = tmp.path() / "ep";
    EXPECT_TRUE(sessions_log_read(dir).empty());
    auto first = entry("s1");
    first.cwd = "/work";
    first.adapter = "claude";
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
    EXPECT_EQ(all[2].ordinal, 2u);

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
    EXPECT_EQ(all[0].ordinal, 0u);
    EXPECT_EQ(all[1].ordinal, 1u);
    EXPECT_EQ(all[2].ordinal, 2u);
}

}  // namespace
}  // namespace vyn::store
