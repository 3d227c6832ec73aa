// The history and digest logs: exact bytes per append, the digest row's form,
// and whole lines under concurrent appends.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/history/text_logs.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

TEST(TextLogs, AppendsEachTextAsExactlyOneLine) {
    TempDir tmp;
    const Path dir = tmp / "qavery/ep";
    struct Case {
        const char* text;
        std::size_t written;
    } cases[] = {{"abc", 4}, {"ends with break\n", 16}, {"", 1}, {"two\nlines", 10}};
    std::string want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto n = history_log_append(dir, c.text);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, c.written);
        want += c.text;
        if (!std::string_view(c.text).ends_with('\n')) want += '\n';
    }
    EXPECT_EQ(slurp(dir / "history.log"), want);
    EXPECT_EQ(testing::mode_of(dir), 0700u);
    EXPECT_EQ(testing::mode_of(dir / "history.log"), 0600u);

    ASSERT_TRUE(digest_log_append_raw(dir, "raw digest line"));
    ASSERT_TRUE(digest_log_append(dir, "note", "first\nsecond \"quoted\"", "2026-01-02T03:04:05Z"));
    ASSERT_TRUE(digest_log_append(dir, "echo_commune", "caf\xc3\xa9 \xff", "t"));
    EXPECT_EQ(slurp(dir / "digest.log"),
              "raw digest line\n"
              R"({"context_kind":"note","body":"first\nsecond \"quoted\"","ts":"2026-01-02T03:04:05Z"})"
              "\n"
              "{\"context_kind\":\"echo_commune\",\"body\":\"caf\xc3\xa9 \xef\xbf\xbd\",\"ts\":\"t\"}\n");
}

TEST(TextLogs, ProcessesAppendingAtOnceWriteWholeLines) {
    TempDir tmp;
    constexpr int processes = 6;
    constexpr int appends = 80;
    const std::string filler(2000, 'x');
    auto children = testing::fork_children(processes, [&](int p) {
        for (int i = 0; i < appends; ++i)
            if (!history_log_append(tmp.path(), fmt::format("{} {} {}", p, i, filler))) return false;
        return true;
    });
    testing::expect_children_succeed(children);
    std::string text = slurp(tmp / "history.log");
    std::set<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        EXPECT_TRUE(line.ends_with(" " + filler));
        lines.insert(line);
    }
    EXPECT_EQ(lines.size(), std::size_t{processes * appends});
}

}  // namespace
}  // namespace vyn::store
