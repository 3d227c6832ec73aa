/*
 * Checks the per-endpoint log, in which a line is a number, a tab and a JSON row. Tests either
 * append through iolog_append or plant raw text with write_text, then compare the numbers handed
 * out, the rows that iolog_read returns and the bytes left in the file. The file itself is the
 * source of the next number, so many cases feed the appender damaged, reordered, oversized or
 * shortened logs. The last test runs several processes against one log.
 */
#include "vyn/store/iolog.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "store_test_support.hpp"

namespace vyn::store::iolog_test {
namespace {

using testing::TempDir;

// seq stays unset: the appender picks the number and returns it.
IoLogRow row(std::string payload, std::optional<std::string> msg_id = std::nullopt) {
    IoLogRow r;
    r.at_ms = 1700000000000;
    r.kind = "MSG_OUT";
    r.payload = std::move(payload);
    r.msg_id = std::move(msg_id);
    return r;
}

// A missing file gives an empty string, the same as an empty file.
std::string slurp(const Path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const Path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A line without a number shows up as 0 instead of being left out, so a comparison also notices
// stray lines.
std::vector<std::uint64_t> seqs(const Path& dir) {
    std::vector<std::uint64_t> out;
    std::istringstream in(slurp(iolog_path(dir)));
    for (std::string line; std::getline(in, line);)
        out.push_back(iolog_line_seq(line).value_or(0));
    return out;
}

TEST(IoLog, FirstAppendCreatesEverythingAndWritesOnlyTheSetKeys) {
    TempDir tmp;
    auto dir = tmp / "a/ep";
    EXPECT_EQ(*iolog_append(dir, row("two\nlines")), 1u);
    EXPECT_TRUE(std::filesystem::exists(iolog_lock_path(dir)));
    // The number stands before the tab and not in the JSON. The line break in the payload is
    // escaped, since a raw one would split the row in two.
    EXPECT_EQ(slurp(iolog_path(dir)),
              "1\t{\"at_ms\":1700000000000,\"kind\":\"MSG_OUT\",\"payload\":\"two\\nlines\"}\n");
    IoLogRow full = row("p", "ABCDEFGH");
    full.truncated = full.mid = true;
    full.digest_seq = 7;
    full.peer = "bob";
    EXPECT_EQ(*iolog_append(dir, full), 2u);
    auto page = iolog_read(dir, 1, std::nullopt);
    ASSERT_EQ(page.rows.size(), 1u);
    // Reading takes seq from the line's number, so the expected row needs it too before the two
    // can be equal.
    full.seq = 2;
    EXPECT_EQ(page.rows[0], full);
}

// A link planted at the log's name (or at its lock) is not written through:
// the append fails naming the file, and the link's target keeps its bytes.
TEST(IoLog, APlantedLinkIsRefusedNamingTheFileAndItsTargetIsUntouched) {
    // Both names need the check, because the append opens the lock as well as the log.
    for (const bool at_lock : {false, true}) {
        SCOPED_TRACE(at_lock ? "the lock" : "the log");
        TempDir tmp;
        auto dir = tmp / "a/ep";
        const Path victim = tmp / "victim";
        write_text(victim, "root-owned\n");
        std::filesystem::create_directories(dir);
        const Path planted = at_lock ? iolog_lock_path(dir) : iolog_path(dir);
        std::filesystem::create_symlink(victim, planted);
        auto r = iolog_append(dir, row("a secret body"));
        ASSERT_FALSE(r);
        EXPECT_EQ(slurp(victim), "root-owned\n");
        // On Linux, 40 is ELOOP. Comparing the whole text also shows that the row's body does not
        // leak into the error.
        EXPECT_EQ(r.error().text(), planted.string() +
                                        ": a symbolic link stands at that name, and vyn writes through none "
                                        "(os error 40)");
    }
}

// The 1251st line is the first above the limit. Keeping the newest 1000 leaves 1251 - 1000 + 1 =
// 252 as the first number. The next append only grows the log to 1001 lines, so the file is not
// rewritten on every append once it is long.
TEST(IoLog, TrimsFromMoreThan1250LinesTo1000) {
    TempDir tmp;
    auto dir = tmp / "ep";
    for (int i = 1; i <= 1251; ++i)
        ASSERT_EQ(*iolog_append(dir, row("x")), std::uint64_t(i));
    auto numbers = seqs(dir);
    ASSERT_EQ(numbers.size(), 1000u);
    EXPECT_EQ(numbers.front(), 252u);
    EXPECT_EQ(numbers.back(), 1251u);
    EXPECT_EQ(*iolog_append(dir, row("x")), 1252u);
    EXPECT_EQ(seqs(dir).size(), 1001u);
}

// Numbers must rise strictly, so a repeat counts as disorder too. The old lines are renumbered
// from one above the highest: 5, 6, 4 become 7, 8, 9 and the new row gets 10. A reader that had
// already seen 6 therefore gets the rows again instead of missing the new one.
TEST(IoLog, OutOfOrderNumbersAreRenumbered) {
    const std::string body = "\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"p\"}\n";
    struct Case {
        std::vector<int> before;
        std::vector<std::uint64_t> after;
    } cases[] = {
        {{5, 6, 4}, {7, 8, 9, 10}},
        {{3, 3}, {4, 5, 6}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        auto dir = tmp / "ep";
        std::string text;
        for (int n : c.before)
            text += fmt::format("{}{}", n, body);
        write_text(iolog_path(dir), text);
        EXPECT_EQ(*iolog_append(dir, row("new")), c.after.back());
        EXPECT_EQ(seqs(dir), c.after);
    }
}

TEST(IoLog, TornLastLineIsEndedBeforeTheNextAppend) {
    TempDir tmp;
    auto dir = tmp / "ep";
    write_text(iolog_path(dir), "1\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"p\"}\n2\t{\"at_ms\":1,\"ki");
    // The torn line still uses up its number 2, so the new row gets 3. Without a line break first,
    // the new row would be glued to the remnant and lost with it.
    EXPECT_EQ(*iolog_append(dir, row("after")), 3u);
    auto page = iolog_read(dir, 0, std::nullopt);
    ASSERT_EQ(page.rows.size(), 2u);
    EXPECT_EQ(page.rows[1].payload, "after");
    EXPECT_EQ(page.max_seq, 3u);
}

// What an append makes of a log it did not write itself: whatever it reads of
// the file, the number it hands out is the one a scan of every line gives,
// the new row reads back whole after a torn remnant, and the file keeps every
// line it had. Cases cover logs far longer than the tail read, a last line
// longer than the first tail chunk, torn and unnumbered edges, a log rewritten
// shorter under the appender, and a tail that holds no number at all.
TEST(IoLog, AppendNumbersLikeAWholeScanWhateverTheEdges) {
    const std::string body = "\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"p\"}\n";
    // Builds a well-formed run of numbered lines; pad sets the payload length, so a case can push
    // the file or a single line past the size of one read.
    auto lines = [&](std::uint64_t from, std::uint64_t to, std::size_t pad = 0) {
        std::string text;
        const std::string payload = pad ? std::string(pad, 'w') : "p";
        for (auto n = from; n <= to; ++n)
            text += fmt::format("{}\t{{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"{}\"}}\n", n, payload);
        return text;
    };
    // A torn line counts only if its tab was written: "1201" with a tab leads to 1202, but "120"
    // without one is ignored and 1200 leads to 1201. The 5000 spaces before 7 still make a valid
    // number, so 7, 8, 9 are in order and the next is 10. No case exceeds 1250 lines, so trimming
    // cannot disturb the check that the old bytes remain.
    struct Case {
        const char* name;
        std::string before;
        std::uint64_t expected;
    } cases[] = {
        {"empty file", "", 1},
        {"large log, torn numbered tail", lines(1, 1200, 200) + "1201\t{\"at_ms\":1,\"ki", 1202},
        {"large log, torn tail cut before its tab", lines(1, 1200, 200) + "120", 1201},
        {"last line longer than a tail chunk", lines(1, 3) + lines(4, 4, 40'000), 5},
        {"numbers start high", lines(900'000, 900'010), 900'011},
        {"unnumbered first line", "garbage\n" + lines(1, 2), 3},
        {"first line prefix longer than the head read", std::string(5000, ' ') + "7" + body + lines(8, 9), 10},
        {"tail is one unnumbered line past the tail bound", lines(1, 1) + std::string(2'200'000, 'z') + "\n", 2},
        {"only a torn unnumbered remnant", "12", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto dir = tmp / "ep";
        write_text(iolog_path(dir), c.before);
        // Torn and unnumbered lines are not among these rows, so exactly one more afterwards means
        // the new row did not merge with a remnant.
        const auto lines_before = iolog_read(dir, 0, std::nullopt).rows.size();
        auto seq = iolog_append(dir, row("fresh"));
        ASSERT_TRUE(seq.has_value()) << seq.error().text();
        EXPECT_EQ(*seq, c.expected);
        auto page = iolog_read(dir, 0, std::nullopt);
        EXPECT_EQ(page.max_seq, c.expected);
        ASSERT_EQ(page.rows.size(), lines_before + 1);
        EXPECT_EQ(page.rows.back().payload, "fresh");
        EXPECT_EQ(page.rows.back().seq, c.expected);
        EXPECT_EQ(slurp(iolog_path(dir)).substr(0, c.before.size()), c.before);
    }

    // A log cut back or replaced by a shorter one between two appends is
    // numbered from what it now holds, as after a deletion.
    TempDir tmp;
    auto dir = tmp / "ep";
    write_text(iolog_path(dir), lines(1, 40));
    EXPECT_EQ(*iolog_append(dir, row("a")), 41u);
    // Two lines replace forty-one, and the next number is 3 and not 42: a number remembered from
    // the previous append must not be used.
    write_text(iolog_path(dir), lines(1, 2));
    EXPECT_EQ(*iolog_append(dir, row("b")), 3u);
    write_text(iolog_path(dir), "");
    EXPECT_EQ(*iolog_append(dir, row("c")), 1u);
}

TEST(IoLog, ReadSelectsAfterAndLimitAndCountsEveryNumber) {
    TempDir tmp;
    auto dir = tmp / "ep";
    write_text(iolog_path(dir),
               "1\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"a\"}\n"
               " 2 \t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"b\"}\n"
               "x\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"no number\"}\n"
               "3\t{broken\n"
               "4\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"d\",\"seq\":99,\"extra\":true}\n"
               "5\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"e\"}\n");
    auto limited = iolog_read(dir, 0, 2);
    ASSERT_EQ(limited.rows.size(), 2u);
    EXPECT_EQ(limited.rows[1].seq, 2u);
    // The limit cuts the rows but not the maximum, so a reader can tell that more is waiting.
    EXPECT_EQ(limited.max_seq, 5u);
    auto rest = iolog_read(dir, 2, std::nullopt);
    ASSERT_EQ(rest.rows.size(), 2u);  // the broken line 3 is skipped
    EXPECT_EQ(rest.rows[0].seq, 4u);
    // With the u64 maximum, a search for after + 1 would wrap to 0 and return the whole log.
    for (std::uint64_t after : {std::uint64_t{5}, std::numeric_limits<std::uint64_t>::max()}) {
        auto none = iolog_read(dir, after, std::nullopt);
        EXPECT_TRUE(none.rows.empty());
        EXPECT_EQ(none.max_seq, 5u);
    }
    EXPECT_EQ(iolog_read(tmp / "missing", 0, std::nullopt).max_seq, 0u);
}

TEST(IoLog, LastSeqReadsTheTailWindow) {
    TempDir tmp;
    auto dir = tmp / "ep";
    EXPECT_EQ(iolog_last_seq(dir), 0u);
    // A first line with a huge number, then enough lines that the window starts
    // inside them: the huge number is outside the window and not seen.
    std::string text = "999999\t{}\n";
    std::uint64_t n = 1;
    while (text.size() < 300000)
        text += fmt::format("{}\t{}\n", n++, std::string(90, 'x'));
    write_text(iolog_path(dir), text);
    // n was raised after each line, so it is one past the last number written.
    EXPECT_EQ(iolog_last_seq(dir), n - 1);

    auto one = tmp / "one";
    // One line longer than the window: its number stands at the very start, so the search has to
    // reach back beyond the usual tail to find 77.
    write_text(iolog_path(one), fmt::format("77\t{}\n", std::string(300000, 'y')));
    EXPECT_EQ(iolog_last_seq(one), 77u);
}

TEST(IoLog, ExhaustedNumbersFailAndLeaveTheFile) {
    TempDir tmp;
    auto dir = tmp / "ep";
    // The number is the u64 maximum, and one more would wrap to 0. The append has to fail before
    // it touches the file.
    const std::string text = "18446744073709551615\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"p\"}\n";
    write_text(iolog_path(dir), text);
    auto r = iolog_append(dir, row("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "io-events sequence exhausted");
    EXPECT_EQ(slurp(iolog_path(dir)), text);
}

TEST(IoLog, ConcurrentAppendersGetContiguousNumbers) {
    TempDir tmp;
    auto dir = tmp / "ep";
    // 200 rows in total, well below the 1250 at which trimming would remove some and break the
    // count.
    constexpr int procs = 4, each = 50;
    testing::expect_children_succeed(testing::fork_children(procs, [&](int p) {
        for (int i = 0; i < each; ++i)
            if (!iolog_append(dir, row(fmt::format("{}-{}", p, i)))) return false;
        return true;
    }));
    auto page = iolog_read(dir, 0, std::nullopt);
    ASSERT_EQ(page.rows.size(), std::size_t{procs * each});
    // Rows come in file order, so this checks that no number is missing or repeated and also that
    // the lines were written in the order of their numbers.
    for (std::size_t i = 0; i < page.rows.size(); ++i)
        EXPECT_EQ(page.rows[i].seq, i + 1);
}

}  // namespace
}  // namespace vyn::store::iolog_test
