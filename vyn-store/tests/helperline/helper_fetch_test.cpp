// The helper-fetch log: the bounded file, the repair of a torn last line, the
// reader's 64, and appends from several processes whose trims lose nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"

namespace vyn::store::helper_fetch_test {
namespace {

using testing::slurp;
using testing::TempDir;

HelperLine line_n(int n) {
    return {fmt::format("m{}", n), fmt::format("/f/{}", n), fmt::format("http://h/{}", n),
            static_cast<std::uint64_t>(n)};
}

std::string json_of(int n) {
    return fmt::format(R"({{"msg_id":"m{0}","path":"/f/{0}","url":"http://h/{0}","at_ms":{0}}})", n);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "every line ends with LF";
    return out;
}

TEST(HelperFetch, The257thAppendLeavesTheNewest256) {
    TempDir tmp;
    for (int n = 1; n <= 257; ++n)
        ASSERT_TRUE(helper_fetch_append(tmp.path(), line_n(n)));
    auto lines = lines_of(slurp(helper_fetch_path(tmp.path())));
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines.front(), json_of(2));
    EXPECT_EQ(lines.back(), json_of(257));
    EXPECT_FALSE(std::filesystem::exists(helper_fetch_trim_path(tmp.path())));
    EXPECT_EQ(testing::mode_of(helper_fetch_path(tmp.path())), 0600u);

    auto recent = helper_fetch_recent(tmp.path());
    ASSERT_EQ(recent.size(), 64u);
    EXPECT_EQ(recent.front(), line_n(194));
    EXPECT_EQ(recent.back(), line_n(257));
}

TEST(HelperFetch, ATornLastLineIsClosedBeforeTheNextRecord) {
    TempDir tmp;
    std::ofstream(helper_fetch_path(tmp.path()), std::ios::binary) << json_of(1) << "\n{\"msg_id\":\"to";
    ASSERT_TRUE(helper_fetch_append(tmp.path(), line_n(2)));
    EXPECT_EQ(slurp(helper_fetch_path(tmp.path())), json_of(1) + "\n{\"msg_id\":\"to\n" + json_of(2) + "\n");
    EXPECT_EQ(helper_fetch_recent(tmp.path()), (std::vector<HelperLine>{line_n(1), line_n(2)}));
}

TEST(HelperFetch, TheReaderSkipsUnreadableLinesAndKeepsTheLast64) {
    TempDir tmp;
    EXPECT_TRUE(helper_fetch_recent(tmp / "missing").empty());
    EXPECT_FALSE(helper_fetch_append(tmp / "missing", line_n(1))) << "the directory must exist";

    std::ofstream out(helper_fetch_path(tmp.path()), std::ios::binary);
    for (int n = 1; n <= 100; ++n) {
        if (n == 50)
            out << "not json\n";
        else if (n == 60)
            out << R"({"msg_id":"m","path":"p","url":"u"})"
                << "\n";  // lacks at_ms
        else if (n == 70)
            out << "{\"msg_id\":\"\xe2\x82\",\"path\":\"p\",\"url\":\"u\",\"at_ms\":1}\r\n";  // cut character
        else
            out << json_of(n) << (n % 2 ? "\r\n" : "\n");
    }
    out.close();
    auto recent = helper_fetch_recent(tmp.path());
    std::vector<HelperLine> want;
    for (int n = 100; want.size() < 64; --n)
        if (n != 50 && n != 60 && n != 70) want.insert(want.begin(), line_n(n));
    EXPECT_EQ(recent, want);
}

// Every line is kept as bytes by the trim, readable or not, so a damaged line
// costs nothing after it.
TEST(HelperFetch, TheTrimKeepsLinesItCannotRead) {
    TempDir tmp;
    std::ofstream out(helper_fetch_path(tmp.path()), std::ios::binary);
    for (int n = 1; n <= 256; ++n)
        out << (n == 200 ? std::string("\xff\xfe torn") : json_of(n)) << "\n";
    out.close();
    ASSERT_TRUE(helper_fetch_append(tmp.path(), line_n(257)));
    auto lines = lines_of(slurp(helper_fetch_path(tmp.path())));
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines[198], "\xff\xfe torn");
    EXPECT_EQ(lines.back(), json_of(257));
    auto recent = helper_fetch_recent(tmp.path());
    ASSERT_EQ(recent.size(), 64u);
    EXPECT_EQ(recent.back(), line_n(257));
}

// Every append trims (the file starts full), and the appends of all processes
// together are fewer than the file keeps: each must be in the final file.
TEST(HelperFetch, ProcessesAppendingAtOnceLoseNoLineToATrim) {
    TempDir tmp;
    {
        std::ofstream out(helper_fetch_path(tmp.path()), std::ios::binary);
        for (int n = 0; n < 300; ++n)
            out << json_of(100000 + n) << "\n";
    }
    constexpr int processes = 5;
    constexpr int appends = 40;
    auto children = testing::fork_children(processes, [&](int p) {
        for (int i = 0; i < appends; ++i)
            if (!helper_fetch_append(tmp.path(), line_n(p * 1000 + i))) return false;
        return true;
    });
    testing::expect_children_succeed(children);
    auto lines = lines_of(slurp(helper_fetch_path(tmp.path())));
    EXPECT_EQ(lines.size(), 256u);
    std::set<std::string> present(lines.begin(), lines.end());
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < appends; ++i)
            EXPECT_TRUE(present.contains(json_of(p * 1000 + i))) << p << "/" << i;
    EXPECT_FALSE(std::filesystem::exists(helper_fetch_trim_path(tmp.path())));
}

}  // namespace
}  // namespace vyn::store::helper_fetch_test
