// The dispatch results log: the tagged JSON of each outcome, the lenient
// reader over damaged files, and appends from several processes that never
// interleave.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

// Outcomes without data are plain strings, and those with data are objects with a single key. A
// missing target is left out of the line rather than written as null, and the last case carries
// the largest 64-bit time to show that no digits are lost.
TEST(DispatchResults, EachOutcomeHasItsTaggedLine) {
    struct Case {
        DispatchResult result;
        const char* line;
    } cases[] = {
        {{"ep-a", "ep-b", DispatchStatus::delivered(), 1},
         R"({"from":"ep-a","target":"ep-b","status":"delivered","at_ms":1})"},
        {{"ep-a", "ep-b", DispatchStatus::no_perch(), 2},
         R"({"from":"ep-a","target":"ep-b","status":"no_perch","at_ms":2})"},
        {{"ep-a", "x@n", DispatchStatus::not_delivered(-7), 3},
         R"({"from":"ep-a","target":"x@n","status":{"not_delivered":{"code":-7}},"at_ms":3})"},
        {{"ep-a", std::nullopt, DispatchStatus::seal_minted(), 4},
         R"({"from":"ep-a","status":"seal_minted","at_ms":4})"},
        {{"ep-a", std::nullopt, DispatchStatus::seal_refused("code \"expired\""), 18446744073709551615ull},
         R"({"from":"ep-a","status":{"seal_refused":{"reason":"code \"expired\""}},"at_ms":18446744073709551615})"},
    };
    TempDir tmp;
    std::vector<DispatchResult> all;
    std::string file;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(*dispatch_result_line(c.result), c.line);
        EXPECT_EQ(*dispatch_result_parse(c.line), c.result);
        all.push_back(c.result);
        // Collects the expected bytes, so that one append of the whole list can be compared with
        // the file: one line per result, in list order, each ended by a newline.
        file += std::string(c.line) + "\n";
    }
    ASSERT_TRUE(dispatch_results_append(tmp / "ep", all));
    EXPECT_EQ(slurp(tmp / "ep/dispatch-results.jsonl"), file);
    EXPECT_EQ(dispatch_results_read(tmp / "ep"), all);
    EXPECT_EQ(testing::mode_of(tmp / "ep"), 0700u);
    EXPECT_EQ(testing::mode_of(tmp / "ep/dispatch-results.jsonl"), 0600u);
}

TEST(DispatchResults, ParsingRules) {
    // The accepted forms include unknown extra keys, a null target and positional arrays in place
    // of objects. Array forms must have the exact number of elements. The code 2147483648 is one
    // more than a signed 32-bit value can hold.
    struct Case {
        const char* line;
        bool reads;
        const char* error_part;  // a piece of the error text, when it does not read
    } cases[] = {
        {R"({"from":"a","status":"delivered","at_ms":1,"extra":[1,{"x":2}]})", true, ""},
        {R"({"from":"a","target":null,"status":"delivered","at_ms":1})", true, ""},
        {R"(["a","b","delivered",1])", true, ""},
        {R"(["a",null,{"not_delivered":[-3]},1])", true, ""},
        {R"({"from":"a","status":{"not_delivered":{"code":1,"more":0}},"at_ms":1})", true, ""},
        {R"({"from":"a","status":"lost","at_ms":1})", false,
         R"("delivered", "no_perch", "not_delivered", "seal_minted", "seal_refused")"},
        {R"({"from":"a","status":{"vanished":{}},"at_ms":1})", false, R"("seal_refused")"},
        {R"({"from":"a","from":"b","status":"delivered","at_ms":1})", false, "duplicate key"},
        {R"({"from":"a","status":"delivered"})", false, "missing field `at_ms`"},
        {R"({"status":"delivered","at_ms":1})", false, "missing field `from`"},
        {R"({"from":"a","status":{"not_delivered":{}},"at_ms":1})", false, "not_delivered.code"},
        {R"({"from":"a","status":{"seal_refused":{"why":"x"}},"at_ms":1})", false, "seal_refused.reason"},
        {R"({"from":"a","status":{"not_delivered":{"code":2147483648}},"at_ms":1})", false, "i32"},
        {R"({"from":"a","status":{"not_delivered":[1,2]},"at_ms":1})", false, "1 element"},
        {R"({"from":"a","status":{"not_delivered":{"code":1},"seal_minted":null},"at_ms":1})", false, ""},
        {R"({"from":"a","status":"delivered","at_ms":-1})", false, "u64"},
        {R"(["a","b","delivered"])", false, "4 elements"},
        {R"(["a","b","delivered",1,2])", false, "4 elements"},
        {R"({"from":"a","status":"delivered","at_ms":1} x)", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = dispatch_result_parse(c.line);
        EXPECT_EQ(r.has_value(), c.reads);
        if (!r) {
            // An empty error_part is found in any text, so those rows check only that the line is
            // refused.
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
}

TEST(DispatchResults, TheReaderSkipsWhatItCannotRead) {
    TempDir tmp;
    // A missing directory reads as an empty log, not as a failure.
    EXPECT_TRUE(dispatch_results_read(tmp / "missing").empty());

    const std::string one = R"({"from":"a","status":"delivered","at_ms":1})";
    const std::string two = R"({"from":"b","target":"c","status":{"not_delivered":{"code":-1}},"at_ms":2})";
    std::filesystem::create_directories(tmp / "ep");
    // Mixes two good records with blank lines, an unknown status, broken UTF-8 and a cut last
    // line. The first good one ends in CR LF and must still be read. The last line loses three
    // characters and so ends right after the at_ms key, without a value.
    std::ofstream(tmp / "ep/dispatch-results.jsonl", std::ios::binary)
        << "\n"
        << "   \t\n"
        << "not json at all\n"
        << R"({"from":"a","status":"lost","at_ms":1})"
        << "\n"
        << one << "\r\n"
        << "{\"from\":\"\xff\",\"status\":\"delivered\",\"at_ms\":9}\n"       // not UTF-8
        << "{\"from\":\"a\xe2\x82\",\"status\":\"delivered\",\"at_ms\":9}\n"  // torn inside a character
        << two << "\n"
        << one.substr(0, one.size() - 3);  // a torn last line
    auto read = dispatch_results_read(tmp / "ep");
    // Stops the test before the indexing below if the count is wrong. The two results keep the
    // order of the file.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].from, "a");
    EXPECT_EQ(read[1].status, DispatchStatus::not_delivered(-1));

    // An empty list writes nothing, not even the file.
    ASSERT_TRUE(dispatch_results_append(tmp / "quiet", {}));
    EXPECT_FALSE(std::filesystem::exists(tmp / "quiet"));
}

// Whatever bytes a line holds, the reader returns only results that were written
// whole, and a line nested past the bound is refused before it is parsed.
TEST(DispatchResults, DamagedLinesNeverReadAsResults) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "ep");
    const DispatchResult written{"ep-a", "ep-b", DispatchStatus::seal_refused("no"), 42};
    const std::string line = *dispatch_result_line(written);
    // The fixed seed gives the same damage on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string file;
    int whole = 0;
    for (int i = 0; i < 400; ++i) {
        std::string l = line;
        // The loop takes turns between a whole line, a cut line, a line with one byte replaced and
        // a line of random bytes. Of the 400 lines, 100 are left whole.
        switch (i % 4) {
            case 0:
                ++whole;
                break;
            case 1:
                // The remainder is always less than the length, so at least the closing brace is
                // lost and the cut line cannot be complete.
                l = l.substr(0, rng() % l.size());
                break;
            case 2:
                l[rng() % l.size()] = static_cast<char>(rng() % 256);
                break;
            case 3:
                for (auto& ch : l)
                    ch = static_cast<char>(rng() % 256);
                break;
        }
        // Random bytes may include a newline, which would split one damaged line into two.
        // Removing them keeps one line per round.
        std::erase(l, '\n');
        file += l + "\n";
    }
    std::ofstream(tmp / "ep/dispatch-results.jsonl", std::ios::binary) << file;
    auto read = dispatch_results_read(tmp / "ep");
    // Only a lower bound can be stated, because a replaced byte may equal the old one or change a
    // letter inside a string, leaving a line that still parses.
    EXPECT_GE(read.size(), std::size_t(whole));
    for (const auto& r : read) {
        // A flipped byte may still leave a valid line; it is then a well-formed result.
        EXPECT_TRUE(dispatch_result_line(r).has_value());
    }

    // The outer object is the first level and the arrays inside "x" supply the other depth - 1. A
    // depth of 64 therefore means 63 brackets and is still accepted, while one more is refused.
    // The depth must be at least 1.
    auto nested = [](std::size_t depth) {
        return fmt::format(R"({{"from":"a","status":"delivered","at_ms":1,"x":{}{}}})",
                           std::string(depth - 1, '['), std::string(depth - 1, ']'));
    };
    EXPECT_TRUE(dispatch_result_parse(nested(64)));
    EXPECT_FALSE(dispatch_result_parse(nested(65)));
}

TEST(DispatchResults, ProcessesAppendingAtOnceNeverInterleave) {
    TempDir tmp;
    constexpr int processes = 8;
    constexpr int appends = 60;
    const std::string reason(3000, 'r');  // long lines make a torn write visible
    // Each child process appends its own records, and returning false marks that child as failed.
    // The ep directory does not exist at the start, so the first appends also compete to create
    // it.
    auto children = testing::fork_children(processes, [&](int p) {
        for (int i = 0; i < appends; ++i) {
            // The sender names the process and the time holds the loop index, which makes each
            // record's pair unique.
            DispatchResult r{fmt::format("ep-{}", p), std::nullopt, DispatchStatus::seal_refused(reason),
                             static_cast<std::uint64_t>(i)};
            // One result per call gives 480 separate appends, which leaves many chances for two
            // writers to meet.
            if (!dispatch_results_append(tmp / "ep", std::span(&r, 1))) return false;
        }
        return true;
    });
    testing::expect_children_succeed(children);
    auto read = dispatch_results_read(tmp / "ep");
    // The reader drops lines it cannot parse, so mixed writes would show up as a count below 8 *
    // 60 = 480.
    ASSERT_EQ(read.size(), std::size_t{processes * appends});
    std::set<std::pair<std::string, std::uint64_t>> seen;
    for (const auto& r : read)
        seen.emplace(r.from, r.at_ms);
    // Equal sizes mean that no sender and index pair was read twice. Together with the count, this
    // accounts for each append exactly once.
    EXPECT_EQ(seen.size(), read.size());
}

}  // namespace
}  // namespace vyn::store
