// The live context the worker holds over the pipeline: which ingested notes
// come back with both flags clear (the worker's COMMUNE events), the history
// read through the runtime's `[history]`, the route error of a brief, and a
// sweep that never takes a relative directory against the process's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyn/brain/pulse/live_pipeline.hpp"
#include "vyn/runtime/exec/runtime.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::brain::pulse {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The member order matters: home needs the path of tmp, and live is created once VYN_HOME points
// into it. Destruction runs the other way, so live goes before the variable and the directory do.
struct LivePipelineTest : ::testing::Test {
    TempDir tmp;
    ScopedEnv home{"VYN_HOME", (tmp.path / "home").c_str()};
    std::unique_ptr<LiveContext> live = live_pipeline_new(live::LiveHooks{});
    fs::path drop = tmp.path / "drop";

    void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

TEST_F(LivePipelineTest, OnlyACommuneNoteNotHeldBackComesWithBothFlagsClear) {
    put(drop / "a1-commune.md", "commune text");
    put(drop / "a1-signoff.md", "signoff text");
    auto entries = live->ingest_dir("a1", drop, "proj", 1, 0);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].text, "commune text");
    EXPECT_FALSE((*entries)[0].stale || (*entries)[0].duplicate);
    EXPECT_EQ((*entries)[1].text, "signoff text");
    // The signoff note is returned with its text but flagged as a duplicate, which keeps it from
    // counting as a fresh commune.
    EXPECT_TRUE((*entries)[1].duplicate);

    put(drop / "a1-commune.md", "<project-context>later</project-context>");
    CaptureStderr();
    entries = live->ingest_dir("a1", drop, "", 2, 0);
    GetCapturedStderr();
    ASSERT_TRUE(entries) << entries.error();
    // The signoff note was not written again and does not come back, so the first pass used it up
    // and this one sees just the new commune text.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_TRUE((*entries)[0].stale) << "a held-back note is no fresh commune";

    auto brief = live->ingest_brief("a1", "<project-context>p</project-context>", "", 3, 0);
    ASSERT_TRUE(brief) << brief.error();
    EXPECT_TRUE(brief->project_slice_discarded);
    auto refused = live->ingest_brief("bad id", "text", "", 3, 0);
    ASSERT_FALSE(refused);
    // The space makes "bad id" unusable as an endpoint id, and the error must say which step
    // failed before it gives the cause.
    EXPECT_TRUE(refused.error().starts_with("routing the echo brief into the context store failed: "))
        << refused.error();
}

TEST_F(LivePipelineTest, HistoryComesThroughTheRuntimesSectionAndFailsToNothing) {
    runtime::manifest::Manifest manifest;
    runtime::TemplateVars vars;
    auto runner = runtime::runtime_with_endpoint_id(runtime::runtime_new(manifest), "a1");
    EXPECT_EQ(live->read_history(LiveCall{runner, vars, std::chrono::seconds(5)}), "") << "no [history]";

    manifest.history = runtime::manifest::History{};
    manifest.history->strategy = runtime::manifest::HistoryStrategy::Native;
    // The runner is built anew after every change to the manifest, so no expectation here rests on
    // an existing runtime noticing a later edit.
    runner = runtime::runtime_with_endpoint_id(runtime::runtime_new(manifest), "a1");
    put(tmp.path / "home/qavery/a1/history.log", "one  \n\ntwo\n");
    // Trailing blanks are cut and empty lines dropped: "one  ", "" and "two" become two lines,
    // each with its newline.
    EXPECT_EQ(live->read_history(LiveCall{runner, vars, std::chrono::seconds(5)}), "one\ntwo\n");

    manifest.history->strategy = runtime::manifest::HistoryStrategy::Fetcher;  // without a fetcher
    runner = runtime::runtime_with_endpoint_id(runtime::runtime_new(manifest), "a1");
    // A Fetcher strategy with no fetcher configured yields empty text just as a missing section
    // does, so a caller of read_history has no error to handle.
    EXPECT_EQ(live->read_history(LiveCall{runner, vars, std::chrono::seconds(5)}), "");
}

TEST_F(LivePipelineTest, ASweepTakesOnlyAnAbsoluteDirectory) {
    put(drop / "a1-signoff.md", "stale");
    live->signoff_sweep("a1", "drop");
    EXPECT_TRUE(fs::exists(drop / "a1-signoff.md"));
    // Capturing starts after the relative call, so the single line expected below belongs to the
    // sweep of the absolute path.
    CaptureStderr();
    live->signoff_sweep("a1", drop);
    EXPECT_EQ(GetCapturedStderr(), "SIGNOFF_SWEEP:a1 (removed stale sentinel)\n");
    EXPECT_FALSE(fs::exists(drop / "a1-signoff.md"));
}

}  // namespace
}  // namespace vyn::brain::pulse
