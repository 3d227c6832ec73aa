// Note ingestion against a real context store under a temporary home: which
// parts reach which file and commit, the held-back project slice across
// passes, the checkpoint marker, suppression, and a failing pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyn/live/live/ingest.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::live {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Places notes in a drop directory, runs ingest_drop_dir over them and checks the effects in four
// places: the returned entries, the files under the tracked directory, the text committed on the
// branches and what remains in the drop directory. Time, window and project id are arguments, so a
// test can replay several passes over the same state. A note leaves the directory once it is dealt
// with, and stays when the pass fails or when its project part waits for a project id. This text
// is the exact message expected when such a part is first held back.
constexpr const char* deferred_line =
    "COMMUNE_PROJECT_DEFERRED:a1: project context un-committable now (unresolved project id) — preserved as a "
    "project-only pending commune slice for a later resolvable ingest\n";

// Text without the whole marker comes back untouched, double spaces included. Otherwise the marker
// is cut out and each pair of spaces becomes one, in a single pass: "a !!checkpoint!!  b" leaves
// three spaces between the letters, and a pair turned into one plus the space left over makes two.
TEST(CheckpointMarker, RemovedAndEveryDoubleSpaceHalvedOnlyWhenPresent) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"keep  double  spaces", "keep  double  spaces"},
        {"a !!checkpoint!! b", "a b"},
        {"a !!checkpoint!!  b", "a  b"},
        {"far  away   !!checkpoint!!", "far away  "},
        {"!!checkpoint!!!!checkpoint!!", ""},
        {"x!!checkpoint", "x!!checkpoint"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_checkpoint_marker(c.in), c.out) << c.in;
}

// A relative path without a base gives nothing instead of falling back to the working directory.
TEST(LiveResolvePath, AbsoluteStandsRelativeNeedsABase) {
    EXPECT_EQ(live_resolve_path("/drop", fs::path("/work")), fs::path("/drop"));
    EXPECT_EQ(live_resolve_path("/drop", std::nullopt), fs::path("/drop"));
    EXPECT_EQ(live_resolve_path("notes", fs::path("/work")), fs::path("/work/notes"));
    EXPECT_EQ(live_resolve_path("notes", std::nullopt), std::nullopt);
}

// The endpoint id is a1 throughout, apart from one test with a malformed id. The drop directory is
// made up front, while the tracked directory is left for the code under test to create.
struct IngestTest : ::testing::Test {
    TempDir tmp;
    ScopedEnv home{"VYN_HOME", (tmp.path / "home").c_str()};
    fs::path drop = tmp.path / "drop";
    fs::path tracked = tmp.path / "home" / "tracked";

    void SetUp() override { fs::create_directories(drop); }
    fs::path note(const char* kind) const { return drop / (std::string("a1-") + kind + ".md"); }
    void put(const char* kind, const std::string& text) { std::ofstream(note(kind), std::ios::binary) << text; }
    // The file's content without its header line.
    std::string body(const fs::path& p) const {
        const auto text = read_file(p);
        // If there is no line feed, find gives npos and adding 1 wraps to 0, so the whole text is
        // returned and a missing header shows up as a mismatch.
        return text.substr(text.find('\n') + 1);
    }
    // Reads the committed copy, as opposed to the working file that body reads. A store that does
    // not open, a failed read and a missing file all come back as nullopt, so a comparison with
    // expected text fails in each case.
    std::optional<std::string> committed(const std::string& branch, const std::string& path) const {
        auto cs = store::context_store_open_tracked();
        if (!cs) return std::nullopt;
        auto got = store::branch_store_read_file(cs->branches, branch, path);
        if (!got || !*got) return std::nullopt;
        auto text = **got;
        return text.substr(text.find('\n') + 1);
    }
};

TEST_F(IngestTest, AnEmptyDirectoryYieldsNothingAndTouchesNothing) {
    auto got = ingest_drop_dir(drop, "a1", "proj", 1, 0);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(fs::is_empty(drop));
}

// Both notes write the same live context at the same time value, so the order decides the result:
// the commune stores "live one" first and the signoff then replaces it. A note without elements is
// live context as a whole, trimmed; in a note with elements, text outside them, such as the
// leading "x", is not stored.
TEST_F(IngestTest, BothNotesAreStoredCommittedAndRemovedCommuneFirst) {
    put("commune", "x <live-context>\n live one \n</live-context> <project-context>proj part</project-context>");
    put("signoff", "  plain signoff text  \n");
    auto got = ingest_drop_dir(drop, "a1", "proj", 100, 0);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    const auto written = ContextWriteOutcome{ContextWriteOutcome::Kind::Written, 100};
    EXPECT_EQ((*got)[0].kind, NoteKind::Commune);
    EXPECT_EQ((*got)[0].outcomes,
              (std::vector<StoreWrite>{{written, StoreScope::Live}, {written, StoreScope::Project}}));
    EXPECT_EQ((*got)[0].path, note("commune"));
    // The returned content is the note as it was read, with its elements, not the extracted parts.
    EXPECT_TRUE((*got)[0].content.starts_with("x <live-context>"));
    EXPECT_EQ((*got)[1].kind, NoteKind::Signoff);
    EXPECT_EQ((*got)[1].outcomes, (std::vector<StoreWrite>{{written, StoreScope::Live}}));
    EXPECT_FALSE((*got)[0].kept || (*got)[1].kept);
    EXPECT_TRUE(fs::is_empty(drop));

    EXPECT_EQ(body(tracked / "agents/a1/live-context.md"), "plain signoff text");
    EXPECT_EQ(body(tracked / "projects/proj/a1/project-context.md"), "proj part");
    EXPECT_EQ(committed("a-a1", "live-context.md"), "plain signoff text");
    EXPECT_EQ(committed("p-proj", "a1/project-context.md"), "proj part");
}

// An empty outcome list is still a handled note, so the file goes. In the second case the project
// id is empty, yet a project part that is blank without its marker is not worth holding back: the
// note is not kept and no message appears.
TEST_F(IngestTest, ANoteWithNothingToStoreIsStillRemoved) {
    struct Case {
        const char* text;
        const char* project;
    };
    // A checkpoint-only live part; a blank project part with no project id;
    // an unclosed live element (the rest is not read as live context).
    const Case cases[] = {
        {"<live-context>  !!checkpoint!! \n</live-context>", "proj"},
        {"<live-context>!!checkpoint!!</live-context><project-context> !!checkpoint!! </project-context>", ""},
        {"<live-context> never closed <project-context> </project-context>", "proj"},
    };
    for (const auto& c : cases) {
        put("commune", c.text);
        CaptureStderr();
        auto got = ingest_drop_dir(drop, "a1", c.project, 1, 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_TRUE((*got)[0].outcomes.empty()) << c.text;
        EXPECT_FALSE((*got)[0].kept);
        EXPECT_FALSE(fs::exists(note("commune")));
    }
    // Checked after the loop, this covers all three cases: none of them created the live file.
    EXPECT_FALSE(fs::exists(tracked / "agents/a1/live-context.md"));
}

// Three passes over one note: the first stores the live part and shrinks the note to its project
// part, the second changes nothing, and the third has a project id, commits the part and removes
// the note.
TEST_F(IngestTest, AnUnresolvedProjectHoldsItsPartBackUntilAProjectIdComes) {
    put("commune", "<live-context>mine</live-context><project-context>shared !!checkpoint!!</project-context>");
    CaptureStderr();
    auto first = ingest_drop_dir(drop, "a1", "", 1, 0);
    EXPECT_EQ(GetCapturedStderr(), deferred_line);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_TRUE((*first)[0].kept);
    EXPECT_EQ((*first)[0].outcomes.size(), 1u);
    // The slice keeps the checkpoint marker, which is stripped only on storing. The live part is
    // gone from it, so later passes do not write "mine" again.
    const std::string slice = "<project-context>\nshared !!checkpoint!!\n</project-context>\n";
    EXPECT_EQ(read_file(note("commune")), slice);
    EXPECT_EQ(body(tracked / "agents/a1/live-context.md"), "mine");

    CaptureStderr();
    auto again = ingest_drop_dir(drop, "a1", "", 2, 0);
    // Reading the slice and wrapping it again has to give the same bytes; otherwise each pass
    // would rewrite the file and repeat the message.
    EXPECT_EQ(GetCapturedStderr(), "") << "an unchanged slice is neither rewritten nor reported";
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_TRUE((*again)[0].kept);
    EXPECT_TRUE((*again)[0].outcomes.empty());
    EXPECT_EQ(read_file(note("commune")), slice);

    auto resolved = ingest_drop_dir(drop, "a1", "proj", 3, 0);
    ASSERT_TRUE(resolved) << resolved.error().text();
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_FALSE((*resolved)[0].kept);
    EXPECT_FALSE(fs::exists(note("commune")));
    // Trimming comes before the marker is cut, so the single space that stood in front of the
    // marker survives at the end.
    EXPECT_EQ(committed("p-proj", "a1/project-context.md"), "shared ");
}

// A held-back part is parked under the commune name whichever note it came from. The commune note
// has been stored and removed by then, so the slice does not overwrite pending text.
TEST_F(IngestTest, AHeldBackSignoffSliceReplacesTheCommuneNote) {
    put("commune", "<live-context>c</live-context>");
    put("signoff", "<project-context>from signoff</project-context>");
    CaptureStderr();
    auto got = ingest_drop_dir(drop, "a1", "", 1, 0);
    // The message is not checked here, but the capture has to be ended because only one can be
    // active at a time.
    GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_FALSE((*got)[0].kept);
    EXPECT_TRUE((*got)[1].kept);
    EXPECT_FALSE(fs::exists(note("signoff")));
    EXPECT_EQ(read_file(note("commune")), "<project-context>\nfrom signoff\n</project-context>\n");
}

// The second pass runs at 2'000 with a window of 1'000 against a direct write stamped 1'500, so
// the age of 500 suppresses it. The branch still holds "first": neither the refused text nor the
// edit by hand is committed. The note is removed all the same, so "second" is not tried again.
TEST_F(IngestTest, ASuppressedWriteIsNotCommittedAndTheNoteGoes) {
    put("commune", "first");
    ASSERT_TRUE(ingest_drop_dir(drop, "a1", "", 1'000, 0));
    const auto live = tracked / "agents/a1/live-context.md";
    const std::string direct = "<!-- vyn:source=direct vyn:routed_at_ms=1500 -->\nby hand";
    std::ofstream(live, std::ios::binary) << direct;

    put("commune", "second");
    CaptureStderr();
    auto got = ingest_drop_dir(drop, "a1", "", 2'000, 1'000);
    EXPECT_TRUE(GetCapturedStderr().starts_with("PRECEDENCE_SUPPRESS:"));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].outcomes,
              (std::vector<StoreWrite>{{{ContextWriteOutcome::Kind::Suppressed, 1'500}, StoreScope::Live}}));
    EXPECT_FALSE(fs::exists(note("commune")));
    EXPECT_EQ(read_file(live), direct);
    EXPECT_EQ(committed("a-a1", "live-context.md"), "first");
}

TEST_F(IngestTest, AFailingPassKeepsTheNoteForTheNext) {
    // An id the context store refuses: nothing reaches a path built from it.
    std::ofstream(drop / "a b-commune.md") << "text";
    auto got = ingest_drop_dir(drop, "a b", "", 1, 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(fs::exists(drop / "a b-commune.md"));
    std::ofstream(note("commune")) << "<live-context>x</live-context>";
    // The start of the note is still a well-formed live element and the rest is zero padding, so
    // only the size can be the reason for the refusal.
    fs::resize_file(note("commune"), proto::limits::live_note_bytes + 1);
    EXPECT_FALSE(ingest_drop_dir(drop, "a1", "", 1, 0)) << "a note past the bound is not read";
    EXPECT_TRUE(fs::exists(note("commune")));
    // Joined below the projects directory, this id would lead to tracked/up, which is the path
    // checked next.
    auto project = ingest_note_text("a1", "../up", "<project-context>p</project-context>", 1, 0);
    ASSERT_FALSE(project);
    EXPECT_FALSE(fs::exists(tracked / "up"));
}

// The first call finds no signoff and returns false without a message. The commune note has to
// survive a sweep because it may still hold text waiting to be ingested.
TEST_F(IngestTest, SweepRemovesOnlyAStaleSignoff) {
    CaptureStderr();
    EXPECT_EQ(sweep_signoff_sentinel(drop, "a1"), false);
    EXPECT_EQ(GetCapturedStderr(), "");
    put("signoff", "old");
    put("commune", "kept");
    CaptureStderr();
    EXPECT_EQ(sweep_signoff_sentinel(drop, "a1"), true);
    EXPECT_EQ(GetCapturedStderr(), "SIGNOFF_SWEEP:a1 (removed stale sentinel)\n");
    EXPECT_FALSE(fs::exists(note("signoff")));
    EXPECT_TRUE(fs::exists(note("commune")));
}

}  // namespace
}  // namespace vyn::live
