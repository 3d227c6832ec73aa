// Psyche context assembly: blocks in their fixed order with trailing white
// space cut, pending and unspooled note blocks, the context row, and the
// three notices with their edges.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyn/live/live/psyche_context.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::live {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Builds role, context and note files under a temporary home, then compares the text from
// compose_psyche_context and the three notice functions with the exact wording expected. The hooks
// stand in for the surroundings: one records each reported row, the other serves the role and
// checks the root and id it is asked for. Files decide which blocks appear, while the flag in a
// PendingNote decides whether a note counts as pending or as written outside the drop directory.
struct PsycheContextTest : ::testing::Test {
    TempDir tmp;
    ScopedEnv home{"VYN_HOME", (tmp.path / "home").c_str()};
    fs::path tracked = tmp.path / "home" / "tracked";
    std::vector<std::string> rows;
    std::optional<std::string> role;
    // Both lambdas capture this and read the fields when called, so a test can change role between
    // two calls and the next composition sees it.
    LiveHooks hooks{[this](std::string_view id, std::string_view kind, std::string_view body) {
                        // One row becomes a single string of the form id|kind|body, which lets a
                        // test compare the whole list at once.
                        rows.push_back(fmt::format("{}|{}|{}", id, kind, body));
                    },
                    [this](const store::Path& root, std::string_view id) -> std::optional<std::string> {
                        EXPECT_EQ(root, tracked);
                        EXPECT_EQ(id, "a1");
                        return role;
                    }};

    void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

// A pending note whose file is gone counts as no note, and without a single block there is neither
// text nor a row.
TEST_F(PsycheContextTest, NothingAtAllGivesNothingAndNoRow) {
    PendingNote missing{tmp.path / "gone-commune.md", false};
    EXPECT_EQ(compose_psyche_context(hooks, "a1", "proj", missing, std::nullopt), std::nullopt);
    EXPECT_TRUE(rows.empty());
}

TEST_F(PsycheContextTest, BlocksComeInOrderWithPendingNotesLast) {
    role = "the role \n\n";
    // An empty file still yields a block, with an empty body; only an absent file leaves the block
    // out.
    put(tracked / "agents/a1/live-context.md", "");
    // The first line stays in the expected block: context files are passed on with their header,
    // and only white space at the end is cut.
    put(tracked / "projects/proj/a1/project-context.md", "<!-- h -->\nproject text  \t\n");
    // Cutting the marker leaves two spaces between the words, which become one, and the outer
    // white space goes, giving "note body".
    put(tmp.path / "drop/a1-commune.md", "  note !!checkpoint!! body \n");
    // Nothing remains of this note once the marker and white space are gone, so no pending-signoff
    // block appears in the expected text.
    put(tmp.path / "drop/a1-signoff.md", " !!checkpoint!! \n");
    put(tmp.path / "else/a1-signoff.md", "outside");
    auto text = compose_psyche_context(hooks, "a1", "proj", PendingNote{tmp.path / "drop/a1-commune.md", false},
                                       PendingNote{tmp.path / "drop/a1-signoff.md", false});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "<live-role>\nthe role\n</live-role>\n"
              "<live-context>\n\n</live-context>\n"
              "<project-context>\n<!-- h -->\nproject text\n</project-context>\n"
              "<pending-commune>\nnote body\n</pending-commune>\n");
    EXPECT_EQ(rows, (std::vector<std::string>{"a1|psyche_download|downloaded Psyche context (role/live/project)"}));

    role.reset();
    // The flag is what selects the warning block with the source path; the same note with false
    // would be shown as pending.
    const PendingNote unspooled{tmp.path / "else/a1-signoff.md", true};
    text = compose_psyche_context(hooks, "a1", "", std::nullopt, unspooled);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "<live-context>\n\n</live-context>\n<unspooled-signoff>\nThis was written outside the endpoint's "
              "registered drop dir and was NEVER ingested, so the durable context above is STALE — it does not "
              "include any of what follows, and will not until this file is dropped in the watched dir. Source: " +
                  unspooled.path.string() + "\noutside\n</unspooled-signoff>\n");
}

TEST_F(PsycheContextTest, AProjectIdOrEndpointIdThatIsNoIdReadsNoFile) {
    // Joined below the projects directory, "../secret" would reach exactly this file, so an empty
    // result shows that the id was refused and not merely that nothing was there.
    put(tracked / "secret/a1/project-context.md", "not yours");
    auto text = compose_psyche_context(hooks, "a1", "../secret", std::nullopt, std::nullopt);
    EXPECT_EQ(text, std::nullopt);
}

TEST_F(PsycheContextTest, Notices) {
    const fs::path there = tmp.path / "a1-commune.md";
    std::ofstream(there) << "x";
    const fs::path gone = tmp.path / "nothing.md";

    EXPECT_EQ(unspooled_note_notice("a1", "commune", PendingNote{there, true}),
              "COMMUNE_UNSPOOLED:a1: this commune was written outside the endpoint's registered drop dir, so it was "
              "NEVER ingested and the durable context below does not contain it — nothing failed, which is why "
              "nothing reported it. Read it directly: " +
                  there.string());
    // Either condition alone is not enough: a note in the registered directory gives no notice,
    // and neither does a flagged one whose file is gone.
    EXPECT_EQ(unspooled_note_notice("a1", "commune", PendingNote{there, false}), std::nullopt);
    EXPECT_EQ(unspooled_note_notice("a1", "commune", PendingNote{gone, true}), std::nullopt);

    store::PsycheHostError fault{"r", "2026-01-01T00:00:00Z", 1, {{"ingest", "ingest: boom"}}};
    // The expected messages contain runs of ten spaces in mid-sentence; building them from pad
    // keeps the exact count visible.
    const std::string pad(10, ' ');
    EXPECT_EQ(ingest_fault_notice("a1", fault),
              "COMMUNE_INGEST_FAULT:a1: this endpoint's commune ingest is FAILING and the fault" + pad +
                  "still stands (ingest: boom; 1 consecutive attempt; last at 2026-01-01T00:00:00Z), so a commune "
                  "you" + pad + "dropped may have been picked up and then failed to reach the durable tiers — treat" +
                  pad + "the context below as possibly BEHIND your last commune, and re-state anything you" + pad +
                  "cannot see in it.");
    // The wording switches from "attempt" to "attempts" above one.
    fault.attempts = 2;
    EXPECT_NE(ingest_fault_notice("a1", fault)->find("; 2 consecutive attempts;"), std::string::npos);
    // Only a fault in the ingest slot gives this notice; an error recorded under another slot is
    // not about communes.
    fault.slots = {{"turn", "x"}};
    EXPECT_EQ(ingest_fault_notice("a1", fault), std::nullopt);
    EXPECT_EQ(ingest_fault_notice("a1", std::nullopt), std::nullopt);

    // The start is in milliseconds and the bound in seconds, so the budget ends at 10'000 + 30 *
    // 1'000 = 40'000. The notice needs a time strictly past that, hence 40'001 here and none at
    // 40'000.
    const store::CommuneIntent intent{"pulse", 10'000, 30};
    EXPECT_EQ(never_ingested_notice("a1", intent, PendingNote{gone, false}, 40'001),
              "COMMUNE_NEVER_INGESTED:a1: a commune was expected from the pulse fire and never" + pad +
                  "arrived — the summarizer was killed at its 30s bound before writing anything, so" + pad +
                  "there is no file to recover and the durable context below does NOT include that" + pad +
                  "work. You may be resuming STALE.");
    EXPECT_EQ(never_ingested_notice("a1", intent, std::nullopt, 40'000), std::nullopt) << "exactly the budget";
    // Time is long past, but the note exists, so the commune did arrive.
    EXPECT_EQ(never_ingested_notice("a1", intent, PendingNote{there, false}, 99'000), std::nullopt);
    // An unsigned 5 - 10'000 would wrap to a huge elapsed time and raise a false notice.
    EXPECT_EQ(never_ingested_notice("a1", intent, std::nullopt, 5), std::nullopt) << "a start in the future";
    EXPECT_EQ(never_ingested_notice("a1", std::nullopt, std::nullopt, 99'000), std::nullopt);
    // Turning this bound into milliseconds overflows 64 bits. A wrapped product would be 2^64 -
    // 1000, just below the elapsed 2^64 - 1, and the notice would appear; the expected result is
    // none.
    const store::CommuneIntent huge{"pulse", 0, UINT64_MAX};
    EXPECT_EQ(never_ingested_notice("a1", huge, std::nullopt, UINT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace vyn::live
