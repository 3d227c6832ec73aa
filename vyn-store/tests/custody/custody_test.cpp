// Custody records: the psyche's session id and its holder search through the
// nested directories, and resume custody's four answers, in particular that a
// process that cannot be judged survives exactly one check.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/custody/resume_custody.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/children.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using test_support::gone_pid;
using test_support::own_pid;
using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// Plants raw record text, bypassing the custody writers, so that tests can store damaged or
// partial records. Any earlier content is truncated.
void put(const Path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(PsycheCustody, SessionIdsAreVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        const std::string id = psyche_session_id_new();
        ASSERT_EQ(id.size(), 36u) << id;
        // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12. Index 14 then
        // holds the version digit, and index 19 the variant, whose two top bits leave only 8, 9, a
        // or b.
        for (std::size_t p : {8u, 13u, 18u, 23u})
            EXPECT_EQ(id[p], '-') << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        // Upper-case hex digits would fail here as well.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 32u);
}

TEST(PsycheCustody, ReadsTrimmedWritesCompactClearsTwice) {
    TempDir tmp;
    const Path dir = tmp / "qavery/p/nested/p-psyche";
    // The directory does not exist yet: reading gives nothing rather than an error, and the write
    // that follows creates the whole path.
    EXPECT_EQ(psyche_custody_read(dir), std::nullopt);
    ASSERT_TRUE(psyche_custody_write(dir, "abc"));
    EXPECT_EQ(slurp(dir / "psyche-custody.json"), R"({"session_id":"abc"})");
    EXPECT_EQ(mode_of(dir / "psyche-custody.json"), 0600u);
    EXPECT_EQ(psyche_custody_read(dir), "abc");

    // An id counts only if it is a string that is not blank after trimming. A wrong type, a
    // missing key and text that is not JSON all read as no id, while unknown keys are ignored.
    struct Case {
        const char* text;
        std::optional<std::string> read;
    } cases[] = {
        {R"({"session_id":"  s-1 \n"})", "s-1"}, {R"({"session_id":"   "})", std::nullopt},
        {R"({"session_id":""})", std::nullopt},  {R"({"session_id":"x","other":1})", "x"},
        {R"({"session_id":7})", std::nullopt},   {R"({})", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        put(dir / "psyche-custody.json", c.text);
        EXPECT_EQ(psyche_custody_read(dir), c.read);
    }
    EXPECT_TRUE(psyche_custody_clear(dir));
    EXPECT_FALSE(fs::exists(dir / "psyche-custody.json"));
    // The file is already gone, and clearing still reports success, so callers need not check for
    // it first.
    EXPECT_TRUE(psyche_custody_clear(dir));
}

TEST(PsycheCustody, TheHolderIsFoundTwoLevelsDownOnly) {
    TempDir tmp;
    const Path root = tmp / "qavery";
    ASSERT_TRUE(psyche_custody_write(root / "top", "s-top"));  // a top-level endpoint: not a psyche
    ASSERT_TRUE(psyche_custody_write(root / "a" / "nested" / "a-psyche", "s-a"));
    ASSERT_TRUE(psyche_custody_write(root / "b" / "nested" / "b-psyche", "s-b"));
    // Neither a regular file named nested nor a file directly in the root may break the search
    // through the other entries.
    put(root / "c" / "nested", "a file, not a directory");
    put(root / "plain-file", "x");

    // The answer is the name of the directory that holds the record, not its path. A record is
    // found only at root/<parent>/nested/<child>, which is why "s-top" has no holder although it
    // is stored.
    EXPECT_EQ(psyche_custody_holder(root, "s-a"), "a-psyche");
    EXPECT_EQ(psyche_custody_holder(root, "s-b"), "b-psyche");
    EXPECT_EQ(psyche_custody_holder(root, "s-top"), std::nullopt);
    EXPECT_EQ(psyche_custody_holder(root, "s-a "), std::nullopt) << "the id asked for is not trimmed";
    EXPECT_EQ(psyche_custody_holder(root, "nobody"), std::nullopt);
    EXPECT_EQ(psyche_custody_holder(tmp / "no-root", "s-a"), std::nullopt);

    // The stored id is trimmed before it is compared.
    put(root / "b" / "nested" / "b-psyche" / "psyche-custody.json", R"({"session_id":" s-b2 "})");
    EXPECT_EQ(psyche_custody_holder(root, "s-b2"), "b-psyche");
}

// Stands in for the real liveness check and answers Unknown for any pid and stamp, so the
// undecidable case can be tested without a process that really cannot be inspected.
sys::ProcessLiveness unknown_probe(std::optional<std::uint32_t>, std::optional<std::uint64_t>) {
    return sys::ProcessLiveness::Unknown;
}

using Kind = ResumeCustodyStatus::Kind;

TEST(ResumeCustody, HeldWhileItsProcessRunsReleasedOnceItIsGone) {
    TempDir tmp;
    const Path dir = tmp / "qavery" / "ep";
    // The start stamp is stored beside the pid because pids are reused: both must match before a
    // running process counts as the one recorded.
    const std::uint64_t stamp = *sys::process_start_stamp(own_pid());

    ASSERT_TRUE(resume_custody_set(dir, own_pid()));
    EXPECT_EQ(slurp(dir / "resume-custody.json"),
              fmt::format(R"({{"pid":{},"started_at":{},"deferred_unproven":false}})", own_pid(), stamp));
    EXPECT_EQ(mode_of(dir / "resume-custody.json"), 0600u);
    EXPECT_EQ(resume_custody_status(dir), (ResumeCustodyStatus{Kind::Held, own_pid()}));
    EXPECT_TRUE(resume_custody_is_held(dir));

    // pid 0 removes any record and still succeeds.
    ASSERT_TRUE(resume_custody_set(dir, 0));
    EXPECT_FALSE(fs::exists(dir / "resume-custody.json"));
    EXPECT_EQ(resume_custody_status(dir).kind, Kind::Absent);
    EXPECT_FALSE(resume_custody_is_held(dir));
    EXPECT_TRUE(resume_custody_set(dir, gone_pid())) << "a pid without a stamp clears";

    // The kept field tells whether the record file survives the check. Released records are
    // deleted and report pid 0; held ones stay.
    struct Case {
        const char* name;
        // The pid here belongs to the running test, but the stamp is one too high, so the record
        // is taken to mean a different process and is released.
        std::string record;
        ResumeCustodyStatus status;
        bool kept;
    } cases[] = {
        {"another start stamp",
         fmt::format(R"({{"pid":{},"started_at":{}}})", own_pid(), stamp + 1),
         {Kind::Released, 0},
         false},
        {"no such process",
         fmt::format(R"({{"pid":{},"started_at":1}})", gone_pid()),
         {Kind::Released, 0},
         false},
        {"unparsable", R"({"pid":"x","started_at":1})", {Kind::Released, 0}, false},
        {"no deferred flag",
         fmt::format(R"({{"pid":{},"started_at":{}}})", own_pid(), stamp),
         {Kind::Held, own_pid()},
         true},
        {"held even when marked deferred",
         fmt::format(R"({{"pid":{},"started_at":{},"deferred_unproven":true}})", own_pid(), stamp),
         {Kind::Held, own_pid()},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(dir / "resume-custody.json", c.record);
        EXPECT_EQ(resume_custody_status(dir), c.status);
        EXPECT_EQ(fs::exists(dir / "resume-custody.json"), c.kept);
        if (c.kept) {
            // Comparing the bytes shows that a held record is not rewritten: a missing deferred
            // flag is not filled in, and one already set to true is not reset.
            EXPECT_EQ(slurp(dir / "resume-custody.json"), c.record) << "a held record is left as it is";
        }
    }
}

TEST(ResumeCustody, AProcessThatCannotBeJudgedIsDeferredOnceThenReleased) {
    TempDir tmp;
    const Path dir = tmp / "ep";
    put(dir / "resume-custody.json", R"({"pid":77,"started_at":5})");  // no flag: not deferred yet
    // The first check that cannot decide answers Deferred and writes the flag into the record. The
    // second finds the flag set, releases and deletes the file, and the third has no record left
    // and answers Absent.
    EXPECT_EQ(resume_custody_status(dir, &unknown_probe), (ResumeCustodyStatus{Kind::Deferred, 77}));
    EXPECT_EQ(slurp(dir / "resume-custody.json"), R"({"pid":77,"started_at":5,"deferred_unproven":true})");
    EXPECT_EQ(resume_custody_status(dir, &unknown_probe).kind, Kind::Released);
    EXPECT_FALSE(fs::exists(dir / "resume-custody.json"));
    EXPECT_EQ(resume_custody_status(dir, &unknown_probe).kind, Kind::Absent);

    // Puts back a record with the flag unset, because the checks above used up the deferral and
    // removed the file.
    ASSERT_TRUE(resume_custody_write(dir, ResumeCustody{77, 5, false}));
    // Asking whether custody is held is not a plain query. It spends the single deferral just as
    // the status call does, so two calls in a row give different answers.
    EXPECT_TRUE(resume_custody_is_held(dir, &unknown_probe)) << "Deferred counts as held";
    EXPECT_FALSE(resume_custody_is_held(dir, &unknown_probe)) << "the second check releases";
}

TEST(ResumeCustody, TheOlderPidFileIsDeletedByTheCheckAndTheClear) {
    TempDir tmp;
    const Path dir = tmp.path();
    put(dir / "resume.pid", "123");
    // The pid in the older file is not taken over as custody: the check deletes the file and still
    // answers Absent.
    EXPECT_EQ(resume_custody_status(dir).kind, Kind::Absent);
    EXPECT_FALSE(fs::exists(dir / "resume.pid"));

    put(dir / "resume.pid", "123");
    // Both files are present now, and one clear has to remove them both.
    ASSERT_TRUE(resume_custody_write(dir, ResumeCustody{1, 2, false}));
    EXPECT_TRUE(resume_custody_clear(dir));
    EXPECT_FALSE(fs::exists(dir / "resume.pid"));
    EXPECT_FALSE(fs::exists(dir / "resume-custody.json"));
    EXPECT_TRUE(resume_custody_clear(dir)) << "clearing twice succeeds";
}

// The stop's own process holds the intent for its scope; a record of another
// process, of one that is gone or cannot be judged, or one that does not
// parse, holds nothing back.
TEST(StopIntent, HeldOnlyWhileTheStoppingProcessIsProvenToRun) {
    TempDir tmp;
    const Path dir = tmp / "qavery" / "ep";
    EXPECT_FALSE(stop_intent_set(dir)) << "no directory is created for it";
    // The directory must exist before the scope below is entered, since setting an intent does not
    // create it.
    ASSERT_TRUE(create_private_dirs(dir));
    EXPECT_FALSE(stop_intent_held(dir));
    {
        // The constructor writes the record for the current process and the end of the block
        // removes it, so the file lives exactly as long as the scope.
        const StopIntentScope scope(dir);
        EXPECT_EQ(mode_of(dir / "stop-intent.json"), 0600u);
        EXPECT_TRUE(stop_intent_held(dir));
        // Unknown counts as not held at once. Resume custody treats the same answer as held for
        // one check, so the two rules must not be merged.
        EXPECT_FALSE(stop_intent_held(dir, &unknown_probe));
    }
    EXPECT_FALSE(fs::exists(dir / "stop-intent.json"));
    EXPECT_TRUE(stop_intent_clear(dir)) << "a missing record clears";

    const std::uint64_t stamp = *sys::process_start_stamp(own_pid());
    // One record for each way of failing the proof: a pid that now belongs to another start, a
    // process that is gone, broken JSON and a missing pid. Each is written over the one before.
    const std::vector<std::pair<std::string, std::string>> stale{
        {"another start stamp", fmt::format(R"({{"pid":{},"started_at":{}}})", own_pid(), stamp + 1)},
        {"a gone process", fmt::format(R"({{"pid":{},"started_at":1}})", gone_pid())},
        {"not json", "{"},
        {"no pid", R"({"started_at":1})"},
    };
    for (const auto& [name, record] : stale) {
        put(dir / "stop-intent.json", record);
        EXPECT_FALSE(stop_intent_held(dir)) << name;
    }
}

}  // namespace
}  // namespace vyn::store
