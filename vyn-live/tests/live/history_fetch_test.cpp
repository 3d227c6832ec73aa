// Digest fill and history fetch through real commands (small scripts): where
// the transcript comes from, what the extractor sees, error texts, and the
// line list the output becomes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vyn/live/live/history_fetch.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::live {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using runtime::manifest::DigestStrategy;
using runtime::manifest::HistoryStrategy;

// Runs digest_fill and history_fetch against shell scripts created in a temporary directory, so
// each expected line list or error text comes from a real process with real pipes and exit codes.
// The scripts echo their argument, their input or a fixed text, which makes visible what the
// caller passed in. Several tests change one manifest struct step by step, so the order of the
// steps matters: a field set earlier stays set unless it is reset. This budget is the time limit
// handed to each call, generous enough that a slow machine does not trip it.
constexpr auto budget = std::chrono::seconds(20);

struct FetchTest : ::testing::Test {
    TempDir tmp;
    ScopedEnv home{"VYN_HOME", (tmp.path / "home").c_str()};

    // Returns the path of an executable script, which serves as a command line as it stands; a
    // test may append arguments such as {source}.
    std::string script(const std::string& name, const std::string& body) {
        const auto p = tmp.path / name;
        // The temporary stream closes the file here, before it is run; executing a file that is
        // still open for writing can fail.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0700);
        return p.string();
    }
    void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

// White space is cut from the right first and empty lines are dropped afterwards, so "   "
// disappears and "second\r" loses its carriage return. Leading space stays, and a last line
// without a line feed still counts.
TEST(LineList, TrailingWhiteSpaceGoesEmptyLinesDrop) {
    EXPECT_EQ(line_list("word\n\n   \nsecond\r\n"), (std::vector<std::string>{"word", "second"}));
    EXPECT_EQ(line_list("  lead \t\nlast"), (std::vector<std::string>{"  lead", "last"}));
    EXPECT_TRUE(line_list("").empty());
}

TEST_F(FetchTest, DigestSourceComesFromTheSectionOrTheHistoryTemplate) {
    put(tmp.path / "t.jsonl", "from file\n");
    // The script prints its first argument and then copies its input, so the first output line
    // proves the {source} substitution and the second proves that the transcript was piped in.
    const auto show = script("show.sh", "echo \"source=$1\"; cat");
    runtime::manifest::Digest digest;
    digest.extractor = show + " {source}";
    runtime::manifest::History history;
    history.locate_template = (tmp.path / "{name}").string();
    const runtime::TemplateVars vars{{"name", "t.jsonl"}};

    auto got = digest_fill(digest, history, vars, budget, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (std::vector<std::string>{"source=" + (tmp.path / "t.jsonl").string(), "from file"}));
    // The resolved source is offered to the extractor template without being added to the caller's
    // own variables.
    EXPECT_EQ(vars.count("source"), 0u);

    // The history template is still usable here, so the failure shows that a source in the section
    // takes precedence and that a failed fill does not fall back.
    digest.source = "{missing}";
    auto unfilled = digest_fill(digest, history, vars, budget, std::nullopt);
    ASSERT_FALSE(unfilled);
    EXPECT_TRUE(unfilled.error().text().starts_with("[digest] source/extractor fill failed: no value for substitution key {missing}"))
        << unfilled.error().text();

    digest.source.reset();
    // The script leaves this file behind if it runs, so its absence proves that the source is
    // resolved before a command is started.
    const auto marker = tmp.path / "ran";
    digest.extractor = script("touch.sh", "touch " + marker.string());
    auto none = digest_fill(digest, std::nullopt, vars, budget, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "[digest] has no resolvable source (no `source` and no [history] locate_template)");
    EXPECT_FALSE(fs::exists(marker)) << "no command runs without a source";

    // This source resolves but cannot be read, which gives an error text of its own, distinct from
    // having no source.
    digest.source = (tmp.path / "absent").string();
    auto unread = digest_fill(digest, std::nullopt, vars, budget, std::nullopt);
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().text().starts_with("reading the digest source failed: "));
}

// The source names a file that does not exist, yet the call succeeds because this strategy does
// not open it. The script's read meets end of input at once and prints "none"; a piped transcript
// would have printed "got" instead.
TEST_F(FetchTest, AFetcherDigestReadsNoFileAndFeedsNoInput) {
    runtime::manifest::Digest digest;
    digest.strategy = DigestStrategy::Fetcher;
    digest.source = (tmp.path / "absent").string();
    digest.extractor = script("fetch.sh", "if read line; then echo \"got $line\"; else echo none; fi");
    auto got = digest_fill(digest, std::nullopt, {}, budget, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (std::vector<std::string>{"none"}));

    // On a failing exit the error quotes the error stream with its outer white space cut, so "
    // word \n" becomes "word", and leaves out what went to standard output.
    digest.extractor = script("fail.sh", "echo out; printf ' word \\n' >&2; exit 2");
    auto failed = digest_fill(digest, std::nullopt, {}, budget, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "digest extractor exited Some(2): word");
}

TEST_F(FetchTest, HistoryByEachStrategy) {
    runtime::manifest::History history;
    history.strategy = HistoryStrategy::Fetcher;
    // A field the strategy needs but the manifest lacks is reported by name, before a command
    // could run.
    auto missing = history_fetch(history, {}, "a1", std::nullopt, budget);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, HistoryFetchError::Kind::MissingField);
    EXPECT_EQ(missing.error().field, "fetcher");
    history.fetcher = script("h.sh", "printf 'one\\n\\n  two  \\n'");
    EXPECT_EQ(history_fetch(history, {}, "a1", std::nullopt, budget), (std::vector<std::string>{"one", "  two"}));
    history.fetcher = script("hx.sh", "exit 4");
    auto exited = history_fetch(history, {}, "a1", std::nullopt, budget);
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().kind, HistoryFetchError::Kind::Exited);
    EXPECT_EQ(exited.error().exit_code, 4);

    // The fetcher field still holds the script that exits with 4, so the success further down also
    // shows that this strategy ignores it.
    history.strategy = HistoryStrategy::LocateNormalize;
    history.locate_template = (tmp.path / "raw.txt").string();
    // raw.txt does not exist yet, but the missing command is what gets reported.
    EXPECT_EQ(history_fetch(history, {}, "a1", std::nullopt, budget).error().field, "normalize_command");
    history.normalize_command = script("norm.sh", "tr a-z A-Z");
    put(tmp.path / "raw.txt", "abc\n");
    EXPECT_EQ(history_fetch(history, {}, "a1", std::nullopt, budget), (std::vector<std::string>{"ABC"}));

    history.strategy = HistoryStrategy::Native;
    // A log that does not exist yet is an empty history, not an error. Once present, it is found
    // by endpoint id under the home directory and goes through the same line trimming.
    EXPECT_EQ(history_fetch(history, {}, "a1", std::nullopt, budget), std::vector<std::string>{});
    put(tmp.path / "home/qavery/a1/history.log", "first \nsecond\n");
    EXPECT_EQ(history_fetch(history, {}, "a1", std::nullopt, budget),
              (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace vyn::live
