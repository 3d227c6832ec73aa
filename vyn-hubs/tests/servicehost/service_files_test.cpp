// The service directory's files and the orphan sweep: the sweep's verdicts
// played with a stand-in for the process table (a process that survives its
// kill, a reissued pid), and once against a real orphan.
#include "vyn/hubs/servicehost/service_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "vyn/sys/spawn.hpp"
#include "vyn/testing/hubs/service_fixture.hpp"

namespace vyn::hubs::servicehost {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Each row is parsed from the same file path. Spaces around a line are trimmed and the third line
// is optional. 4294967296 is 2^32, one more than a 32-bit unsigned id can hold, and must be
// refused rather than wrap to 0. A literal 0 does parse, so code that uses the record has to deal
// with that id itself.
TEST(ServiceFiles, PidRecordReadsItsFirstLinesOnly) {
    testing::ScratchDir dir;
    const std::vector<std::pair<std::string, std::optional<PidRecord>>> cases{
        {"812\n/usr/bin/svc\n", PidRecord{812, "/usr/bin/svc", std::nullopt}},
        {" 812 \n  /usr/bin/svc \n77\n", PidRecord{812, "/usr/bin/svc", 77}},
        {"812\n\n", PidRecord{812, std::nullopt, std::nullopt}},
        {"812", PidRecord{812, std::nullopt, std::nullopt}},
        {"0\n/x\n", PidRecord{0, "/x", std::nullopt}},
        {"pid\n/x\n", std::nullopt},
        {"4294967296\n/x\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, record] : cases) {
        write_text(dir / std::string(pid_file_name), text);
        EXPECT_EQ(pid_record_read(dir.path()), record) << text;
    }
    pid_record_write(dir.path(), 9, "/bin/sleep", 1234);
    EXPECT_EQ(read_text(dir / std::string(pid_file_name)), "9\n/bin/sleep\n1234\n");
    pid_record_remove(dir.path());
    // An absent file and an unparseable one both read as no record, so a caller that needs to tell
    // them apart must look at the file.
    EXPECT_EQ(pid_record_read(dir.path()), std::nullopt);
    // Nothing recorded: nothing to wait for.
    EXPECT_TRUE(wait_recorded_pid_gone(service_procs_system(), dir.path(), 60'000));
}

// A stop reads the record while a relaunch may be rewriting it: every read
// sees one whole record, never an empty file or a pid cut short.
TEST(ServiceFiles, APidRecordBeingRewrittenIsReadWholeOrAsTheOldOne) {
    testing::ScratchDir dir;
    const PidRecord short_one{7, "/bin/a", 11};
    // The two records share no field and differ greatly in length, so a cut or mixed read equals
    // neither. A ten-digit pid cut short would still parse as a smaller, valid-looking one.
    const PidRecord long_one{4'000'000'123u, std::string(2000, 'p'), 22};
    // Written before the thread starts, so the reader has a record to find from its first pass; an
    // empty result would count as odd below.
    pid_record_write(dir.path(), short_one.pid, *short_one.image_path, short_one.start_stamp);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) {
            // Even rounds write the long record and odd ones the short, so every write changes the
            // content, the first one included.
            const PidRecord& r = i % 2 ? short_one : long_one;
            pid_record_write(dir.path(), r.pid, *r.image_path, r.start_stamp);
        }
        done = true;
    });
    std::size_t reads = 0, odd = 0;
    while (!done) {
        auto read = pid_record_read(dir.path());
        ++reads;
        if (read != short_one && read != long_one) ++odd;
    }
    // The thread must be joined before the test returns, since destroying a joinable std::thread
    // ends the process. Odd reads are therefore counted in the loop and judged here.
    writer.join();
    EXPECT_EQ(odd, 0u) << "of " << reads << " reads";
    // The record must still be readable and writable by its owner alone after thousands of
    // rewrites.
    EXPECT_EQ(fs::status(dir / std::string(pid_file_name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ServiceFiles, CaptureTailAndAdvisoryAreTrimmedAndBounded) {
    testing::ScratchDir dir;
    const auto capture = dir / std::string(capture_file_name);
    // The file is 5,904 + 4,095 + 1 = 10,000 bytes. Its last 4,096 are the b's and the newline, so
    // the expected tail is that window with the line end trimmed. Trimming first and then taking
    // 4,096 bytes would let one a in.
    write_text(capture, std::string(5904, 'a') + std::string(4095, 'b') + "\n");
    EXPECT_EQ(capture_tail(capture), std::string(4095, 'b'));
    // A capture of nothing but line ends gives no tail at all, the same answer as a missing file,
    // and not an empty string.
    write_text(capture, "\n\n\r\n");
    EXPECT_EQ(capture_tail(capture), std::nullopt);
    capture_truncate(capture);
    EXPECT_EQ(read_text(capture), "");
    EXPECT_EQ(capture_tail(dir / "missing"), std::nullopt);

    const auto advisory = dir / std::string(advisory_file_name);
    // Only the first line counts, trimmed of spaces and the carriage return. A 300-character line
    // is cut to 240, and a blank one reads as no advisory.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"ready\nmore", "ready"},
        {"  up 3 peers \r\n", "up 3 peers"},
        {std::string(300, 'x'), std::string(240, 'x')},
        {"   \n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write_text(advisory, text);
        EXPECT_EQ(advisory_read(dir.path()), expected) << text;
    }
    fs::remove(advisory);
    EXPECT_EQ(advisory_read(dir.path()), std::nullopt);
}

// One live process, 812, running /opt/svc under stamp 5 unless a case says
// otherwise, and whether a kill takes.
struct FakeProc {
    bool alive = true;
    std::optional<std::string> image = "/opt/svc";
    std::optional<std::uint64_t> stamp = 5;
    bool dies_when_killed = true;
    std::set<sys::Pid> killed;

    // The callbacks hold this object's address, so it must stay in place and outlive the returned
    // table. In exchange, a kill made through the table shows up in later is_gone answers and in
    // the killed set.
    ServiceProcs procs() {
        return {
            .is_gone = [this](sys::Pid pid) { return pid != 812 || !alive; },
            .image_path = [this](sys::Pid) { return image; },
            .start_stamp = [this](sys::Pid) { return stamp; },
            .terminate =
                [this](sys::Pid pid) {
                    // Recorded before the effect is decided, so an attempt on a process that
                    // survives is still seen.
                    killed.insert(pid);
                    if (dies_when_killed) alive = false;
                },
            .kill_confirm_ms = 100,
        };
    }
};

// A recorded stamp decides: if equal, the process is killed even under another image; if
// different, it is left alone even under the same one. Without a recorded stamp the image must
// match. Evidence that cannot be read means no kill, even where the image agrees.
TEST(OrphanSweep, KillsOnlyWhatItCanProveIsItsOwn) {
    using K = SweepOutcome::Kind;
    struct Case {
        std::string name;
        // Empty means that no pid file is written at all.
        std::string record;
        FakeProc proc;
        SweepOutcome outcome;
        // Whether a kill was attempted, not whether it worked: true for the survivor as well.
        bool killed;
        // Only a malformed record and a failed kill leave the file behind; an unverifiable process
        // loses its record too.
        bool record_kept;
        // Compared with the whole log, so an empty string demands silence.
        std::string line;
    };
    FakeProc recycled_image;
    // Used with both record forms: killed when the record carries stamp 5, spared when it has only
    // the image to go by.
    recycled_image.image = "/usr/bin/other";
    FakeProc recycled_stamp;
    recycled_stamp.stamp = 6;
    FakeProc unreadable;
    unreadable.image = std::nullopt;
    FakeProc no_stamp;
    no_stamp.stamp = std::nullopt;
    FakeProc survivor;
    survivor.dies_when_killed = false;
    FakeProc dead;
    dead.alive = false;
    const std::vector<Case> cases{
        {"no file", "", {}, {K::NoRecord}, false, false, ""},
        {"malformed", "x\n/opt/svc\n", {}, {K::NoRecord}, false, true, ""},
        {"id 0", "0\n/opt/svc\n", {}, {K::AlreadyDead}, false, false, ""},
        {"gone", "812\n/opt/svc\n5\n", dead, {K::AlreadyDead}, false, false, ""},
        {"ours",
         "812\n/opt/svc\n5\n",
         {},
         {K::Killed},
         true,
         false,
         "SERVICE_ORPHAN_REAPED:a: pid 812 (path-verified)\n"},
        {"ours, two-line record",
         "812\n/opt/svc\n",
         {},
         {K::Killed},
         true,
         false,
         "SERVICE_ORPHAN_REAPED:a: pid 812 (path-verified)\n"},
        {"survives",
         "812\n/opt/svc\n5\n",
         survivor,
         {K::KillFailed, 812},
         true,
         true,
         "SERVICE_ORPHAN_KILL_FAILED:a: pid 812 still alive after the kill — refusing to start a second "
         "instance on "
         "top of it\n"},
        // A service that exec'd another program is still the recorded process.
        {"ours, another image since",
         "812\n/opt/svc\n5\n",
         recycled_image,
         {K::Killed},
         true,
         false,
         "SERVICE_ORPHAN_REAPED:a: pid 812 (path-verified)\n"},
        {"other image, two-line record",
         "812\n/opt/svc\n",
         recycled_image,
         {K::NotOurs, 812},
         false,
         false,
         "SERVICE_ORPHAN_RECYCLED:a: pid 812 is alive but runs a different image — the pid was reissued; "
         "nothing "
         "killed\n"},
        // Interpreted services share their interpreter's image: the stamp tells them apart.
        {"same image, later process",
         "812\n/opt/svc\n5\n",
         recycled_stamp,
         {K::NotOurs, 812},
         false,
         false,
         "SERVICE_ORPHAN_RECYCLED:a: pid 812 is alive but runs a different image — the pid was reissued; "
         "nothing "
         "killed\n"},
        {"no image line",
         "812\n\n",
         {},
         {K::Unverifiable, 812},
         false,
         false,
         "SERVICE_ORPHAN_UNVERIFIABLE:a: pid 812 is alive but its image path could not be verified — "
         "reported, NOT "
         "killed\n"},
        {"image unreadable",
         "812\n/opt/svc\n",
         unreadable,
         {K::Unverifiable, 812},
         false,
         false,
         "SERVICE_ORPHAN_UNVERIFIABLE:a: pid 812 is alive but its image path could not be verified — "
         "reported, NOT "
         "killed\n"},
        {"stamp unreadable",
         "812\n/opt/svc\n5\n",
         no_stamp,
         {K::Unverifiable, 812},
         false,
         false,
         "SERVICE_ORPHAN_UNVERIFIABLE:a: pid 812 is alive but its image path could not be verified — "
         "reported, NOT "
         "killed\n"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir dir;
        if (!c.record.empty()) write_text(dir / std::string(pid_file_name), c.record);
        testing::hubs::LineLog log;
        EXPECT_EQ(orphan_sweep(dir.path(), "a", log, c.proc.procs()), c.outcome);
        EXPECT_EQ(!c.proc.killed.empty(), c.killed);
        EXPECT_EQ(fs::exists(dir / std::string(pid_file_name)), c.record_kept);
        EXPECT_EQ(log.text(), c.line);
    }
    // Clear means that the recorded service is not left running. A reissued pid qualifies, while a
    // survivor or an unverifiable process may still be that service.
    const std::vector<std::pair<SweepOutcome, bool>> cleared{
        {{K::NoRecord}, true},   {{K::AlreadyDead}, true},      {{K::Killed}, true},
        {{K::NotOurs, 3}, true}, {{K::KillFailed, 812}, false}, {{K::Unverifiable, 3}, false},
    };
    for (const auto& [outcome, clear] : cleared)
        EXPECT_EQ(sweep_cleared(outcome), clear) << outcome.text();
    EXPECT_EQ((SweepOutcome{K::KillFailed, 812}).text(), "KillFailed(812)");
}

TEST(OrphanSweep, ReapsARealOrphanItRecorded) {
    testing::ScratchDir dir;
    sys::SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    auto child = sys::spawn_child(spec);
    ASSERT_TRUE(child);
    const sys::Pid pid = child->pid();
    // Asked of the running process instead of reusing spec.program, because /bin/sleep may be a
    // link and the system then reports the file it resolves to.
    auto image = sys::process_image_path(pid);
    ASSERT_TRUE(image);
    pid_record_write(dir.path(), pid, image->native(), sys::process_start_stamp(pid));
    testing::hubs::LineLog log;
    // With no process table passed, the sweep uses its default one. A killed child stays a zombie
    // until its parent collects it, which this test does only at the end, so the sweep has to
    // reach its verdict before that.
    EXPECT_EQ(orphan_sweep(dir.path(), "a", log), (SweepOutcome{SweepOutcome::Kind::Killed}));
    EXPECT_EQ(log.text(), "SERVICE_ORPHAN_REAPED:a: pid " + std::to_string(pid) + " (path-verified)\n");
    EXPECT_FALSE(fs::exists(dir / std::string(pid_file_name)));
    // No exit code and SIGKILL as the signal prove that the sweep ended the child, not the end of
    // its 30-second sleep.
    EXPECT_EQ(child->wait_status(2000).value(), (sys::WaitStatus{std::nullopt, SIGKILL}));
}

}  // namespace
}  // namespace vyn::hubs::servicehost
