// The tick over an endpoint's markers with an injected clock and file-time
// reader: when a turn is due, what each marker becomes, and what the tick
// runs and reports.
#include <gtest/gtest.h>

#include "pulse_fixture.hpp"
#include "vyn/store/commune/commune_intent.hpp"

namespace vyn::brain::pulse::tick_test {

using fixture::PulseHome;
using fixture::put_file;

// Gives a test control of both the clock and the file stamps. start() opens the home, then puts a
// fake clock and a stamp hook on its context. The hook asks the real file system only whether a
// path exists, and answers with `sentinel` for whichever file is there. A test therefore has to
// create the marker and set `sentinel`; with either one missing the reading is empty.
struct StampedHome : PulseHome {
    std::optional<FileStamp> sentinel;
    void start(const std::string& extra = "") {
        write_record();
        open(extra);
        fake_clock();
        // The hook captures `this` and reads `sentinel` at the time of the call, so a test can
        // change the stamp between two calls, but the home must stay where it is once start() has
        // run.
        ctx->hooks.file_stamp = [this](const std::filesystem::path& p) -> std::optional<FileStamp> {
            if (!std::filesystem::exists(p)) return std::nullopt;
            return sentinel;
        };
    }
    std::filesystem::path more_done() const { return dir() / ".more-done"; }
    std::filesystem::path edge() const { return dir() / ".echo-edge"; }
};

TEST(TurnDue, TheSentinelWindowFromItsBirth) {
    StampedHome h;
    h.id = "due-birth";
    h.start();
    const std::int64_t now = static_cast<std::int64_t>(h.clock_ms);
    put_file(h.more_done(), "");

    // The stamp holds the birth time first, then the mtime. A birth 899'000 ms ago leaves 900'000
    // - 899'000 = 1'000 ms of the window. The mtime is the present moment, so a wait worked out
    // from it would come to the full 900'000.
    h.sentinel = FileStamp{now - 899'000, now};
    auto waiting = turn_due(*h.ctx);
    EXPECT_FALSE(waiting.due);
    EXPECT_EQ(waiting.echo_wait, std::chrono::milliseconds(1'000));
    EXPECT_TRUE(std::filesystem::exists(h.more_done()));

    // The window's end is inclusive: an age of exactly 900'000 ms is due, and firing removes the
    // sentinel.
    h.sentinel = FileStamp{now - 900'000, now};
    auto fired = turn_due(*h.ctx);
    EXPECT_TRUE(fired.due);
    EXPECT_FALSE(std::filesystem::exists(h.more_done()));
    // An age taken from a readable birth time logs no warning.
    EXPECT_TRUE(h.lines.empty());
}

TEST(TurnDue, EdgeBesideAYoungSentinelFiresAndKeepsTheSentinel) {
    StampedHome h;
    h.start();
    const std::int64_t now = static_cast<std::int64_t>(h.clock_ms);
    put_file(h.more_done(), "");
    put_file(h.edge(), "");
    // The sentinel is only 10'000 ms old, so the edge marker alone makes the turn due. The edge is
    // used up, while the sentinel stays and still reports its own remaining 890'000 ms.
    h.sentinel = FileStamp{now - 10'000, now};
    auto due = turn_due(*h.ctx);
    EXPECT_TRUE(due.due);
    EXPECT_EQ(due.echo_wait, std::chrono::milliseconds(890'000));
    EXPECT_FALSE(std::filesystem::exists(h.edge()));
    EXPECT_TRUE(std::filesystem::exists(h.more_done()));
}

TEST(TurnDue, MtimeAndUnreadableReadingsFireWithTheirWarnOnceLines) {
    StampedHome h;
    h.id = "due-readings";
    h.start();
    const std::int64_t now = static_cast<std::int64_t>(h.clock_ms);
    struct Case {
        const char* what;
        FileStamp stamp;
        const char* line;
    };
    // The order matters, because all cases share one home and its log. The first logs the mtime
    // line and the second the unreadable line. The third repeats the unreadable warning, which
    // adds nothing, so back() is still the second case's line and three cases leave two lines.
    const Case cases[] = {
        {"no birth time", FileStamp{std::nullopt, now - 900'000}, "TURN_ECHO_AGE_MTIME:due-readings: "},
        {"a stamp in the future", FileStamp{now + 5'000, now}, "TURN_ECHO_AGE_UNREADABLE:due-readings: "},
        {"no metadata", FileStamp{}, "TURN_ECHO_AGE_UNREADABLE:due-readings: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's turn deleted the marker, so each case has to put it back.
        put_file(h.more_done(), "");
        h.sentinel = c.stamp;
        EXPECT_TRUE(turn_due(*h.ctx).due);
        EXPECT_FALSE(std::filesystem::exists(h.more_done()));
        ASSERT_FALSE(h.lines.empty());
        EXPECT_TRUE(h.lines.back().starts_with(c.line)) << h.lines.back();
    }
    EXPECT_EQ(h.lines.size(), 2u);  // each warning once per process
}

TEST(PulseTick, NoTurnDueRunsNothingAndLeavesTheBoundaryMarker) {
    StampedHome h;
    h.id = "tick-idle";
    // The echo role is configured here, so the empty list of briefs below comes from no turn being
    // due and not from a missing role.
    h.start(h.role("echo_commune", "echo brief\n"));
    put_file(h.dir() / ".boundary-echo", "sess-b");
    auto report = pulse_tick(*h.ctx, "sess-1");
    EXPECT_EQ(report.turn, PulseOutcome::not_run());
    EXPECT_EQ(report.ingest, PulseOutcome::not_run());
    EXPECT_TRUE(std::filesystem::exists(h.dir() / ".boundary-echo"));
    EXPECT_TRUE(h.live.briefs.empty());
    auto record = store::info_read(h.dir());
    ASSERT_TRUE(record);
    // Even an idle tick stamps the record with the injected clock's time.
    EXPECT_EQ(record->last_active_ms, h.clock_ms);
}

TEST(PulseTick, ADueTickWithoutThePsycheRoleStillSyncsAtTheBoundary) {
    StampedHome h;
    h.id = "tick-boundary";
    // The command prints its argument, which makes the session id it was given visible in the
    // brief.
    h.start(h.role("echo_commune", "printf 'brief of %s' \"$1\"\n", "{session_id}"));
    put_file(h.edge(), "");
    // The marker's content names the session to sync, and the surrounding blanks are trimmed: "
    // sess-b \n" yields "brief of sess-b", not the "sess-1" handed to the tick.
    put_file(h.dir() / ".boundary-echo", "  sess-b \n");
    auto report = pulse_tick(*h.ctx, "sess-1");
    EXPECT_EQ(report.turn, PulseOutcome::ok());
    EXPECT_EQ(h.live.briefs, (std::vector<std::string>{"brief of sess-b"}));
    EXPECT_FALSE(std::filesystem::exists(h.dir() / ".boundary-echo"));
    EXPECT_FALSE(std::filesystem::exists(store::commune_intent_path(h.dir())));
    EXPECT_EQ(h.lines_with("PSYCHE_ROLE_ABSENT:").size(), 1u);
    auto record = store::info_read(h.dir());
    // The missing role is kept in the record as well as logged, and the turn still counts as ok.
    ASSERT_TRUE(record && record->psyche_role_absent);
    EXPECT_EQ(record->psyche_role_absent->role, "psyche_resume");
}

TEST(PulseTick, IngestSkipsARelativeDirWithoutCwdAndReportsFailures) {
    StampedHome h;
    h.id = "tick-ingest";
    h.start();
    // One relative and one absolute directory: the relative one is skipped with its own line,
    // while ingest still runs and meets the injected error.
    h.ctx->commune_dir = "notes/commune";
    h.ctx->signoff_dir = "/abs/signoff";
    h.live.ingest_error = "disk on fire";
    std::vector<std::pair<std::string, std::string>> events;
    // Records what the tick emits. The strings it returns are the sink's warnings, which the tick
    // logs with the IO_SINK_WARN prefix.
    h.ctx->hooks.io_emit = [&](std::string_view, std::string_view kind, std::string_view payload) {
        events.emplace_back(kind, payload);
        return std::vector<std::string>{"io-log: full"};
    };
    auto report = pulse_tick(*h.ctx, "sess-1");
    EXPECT_EQ(report.ingest, PulseOutcome::failed("ingest: disk on fire"));
    EXPECT_EQ(h.lines_with("DROP_INGEST_SKIP:tick-ingest: relative drop dir notes/commune ").size(), 1u);
    EXPECT_EQ(h.lines_with("PSYCHE_INGEST_FAIL:"),
              (std::vector<std::string>{"PSYCHE_INGEST_FAIL:tick-ingest: ingest: disk on fire"}));
    EXPECT_EQ(h.lines_with("IO_SINK_WARN:"), (std::vector<std::string>{"IO_SINK_WARN:io-log: full"}));
    EXPECT_EQ(events,
              (std::vector<std::pair<std::string, std::string>>{{"COMMUNE_FAIL", "ingest: disk on fire"}}));

    // Fresh entries announce themselves and take the pending intent away; stale ones do not.
    h.live.ingest_error.reset();
    events.clear();
    // An intent has to be on disk before the tick, or its absence afterwards would prove nothing.
    store::commune_intent_save(h.dir(), store::CommuneIntent{"pulse", 1, 90});
    h.live.ingest_answers = {{{"old", true, false}, {"new note", false, false}}};
    report = pulse_tick(*h.ctx, "sess-1");
    EXPECT_EQ(report.ingest, PulseOutcome::ok());
    // The report lists both entries, the stale one too; only the fresh one is emitted as COMMUNE.
    EXPECT_EQ(report.entries.size(), 2u);
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"COMMUNE", "new note"}}));
    EXPECT_FALSE(std::filesystem::exists(store::commune_intent_path(h.dir())));
}

TEST(ManifestRefresh, AnInvalidFileKeepsThePreviousManifestUntilFixed) {
    PulseHome h;
    h.open();
    // Taken from the valid file, so the text written next no longer matches it.
    auto fingerprint = manifest_fingerprint(*h.ctx);
    ASSERT_TRUE(fingerprint);
    const auto before = h.ctx->manifest_copy();
    // The table header is never closed, so this does not parse as TOML.
    put_file(h.adapter / "manifest.toml", "[adapter\nbroken");
    manifest_refresh(*h.ctx, fingerprint);
    EXPECT_EQ(h.ctx->manifest_copy(), before);
    put_file(h.adapter / "manifest.toml",
             fixture::manifest_head + "[session.echo_commune]\ncommand = \"true\"\n");
    manifest_refresh(*h.ctx, fingerprint);
    EXPECT_TRUE(h.ctx->manifest_copy()->session.echo_commune);
    // A good file must reach the runtime's copy of the manifest as well as the context's own.
    EXPECT_TRUE(h.ctx->runtime_copy()->manifest.session.echo_commune);
}

}  // namespace vyn::brain::pulse::tick_test
