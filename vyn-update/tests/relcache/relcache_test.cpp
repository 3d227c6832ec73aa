/*
 * Drives the on-disk cache of a staged update with real files in a scratch directory: a release is
 * stored, read back through the loading functions, then damaged by hand to see what still counts
 * as staged. A set keeps its binaries under artifacts/ and a single release keeps artifact.bin in
 * the same cache directory, so a store of one kind must clear what the other left behind. The
 * small JSON files beside them are read on their own, and a wrong type in one reads as nothing.
 * The applied record is checked as plain text, without a directory.
 */
#include "vyn/update/relcache/relcache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "../release_test_support.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/update/relcache/relcache_ops.hpp"

namespace vyn::update::relcache_test {

namespace fs = std::filesystem;
using namespace vyn::update::testing;

// Creates the parent first, so a test can plant a file in a cache nothing has been stored in yet.
// The temporary stream truncates old content and closes at the end of the statement, so the next
// read sees the whole text.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string instead of a failure, so a comparison with
// expected text still fails visibly.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string triple(proto::platform_triple());

TEST(Relcache, AnEmptyOrMissingCacheReadsAsNothing) {
    vyn::testing::ScratchDir dir;
    // The second path does not exist at all: a reader has to treat a missing directory like an
    // empty one.
    for (const auto& cache : {dir.path(), dir.path() / "absent"}) {
        EXPECT_FALSE(relcache_load_staged(cache));
        EXPECT_FALSE(relcache_staged_version(cache));
        EXPECT_FALSE(relcache_staged_summary(cache));
        EXPECT_FALSE(relcache_applied_version(cache));
        EXPECT_FALSE(relcache_staged_platform(cache));
        EXPECT_FALSE(relcache_last_outcome(cache));
        EXPECT_FALSE(relcache_applied_state(cache));
        auto artifact = relcache_artifact_for_platform(cache, triple);
        // Must stop the test on failure, because error() on a result that holds a value is
        // undefined.
        ASSERT_FALSE(artifact);
        EXPECT_EQ(artifact.error().text(), "no complete staged update");
    }
}

TEST(Relcache, ASetIsCompleteWithAnyOfItsFilesAndASingleOnlyWithItsExecutable) {
    vyn::testing::ScratchDir dir;
    const auto cache = dir.path();
    // The digests AA and BB are not those of the stored bytes, and a-triple gets no file. The
    // store accepts both: it neither compares digests nor asks for the full set.
    const auto set = primary().update_set(update_set_json(primary().id, 7, {{"a-triple", "AA"}, {"b-triple", "BB"}},
                                                          "v1.2.0", "beta"));
    ASSERT_TRUE(relcache_store_staged(cache, set, {{"b-triple", "bytes-b"}}));
    auto staged = relcache_load_staged(cache);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->kind, StagedRelease::Kind::Set);
    EXPECT_EQ(staged->metadata_json, set.metadata_json);
    EXPECT_EQ(relcache_staged_version(cache), 7u);
    EXPECT_EQ(relcache_staged_summary(cache), "beta");
    EXPECT_EQ(staged_product_version(*staged), "v1.2.0");
    // This build's triple is not in the set: nothing to read for it.
    EXPECT_FALSE(relcache_artifact_for_platform(cache, triple));
    EXPECT_EQ(relcache_artifact_for_platform(cache, "b-triple"), "bytes-b");

    fs::remove(relcache_artifact_path(cache, "b-triple"));
    // Completeness follows the staged kind, so an artifact.bin lying around does not stand in for
    // the set's missing files.
    put(cache / "artifact.bin", "stray");
    EXPECT_FALSE(relcache_load_staged(cache));  // a set with none of its files is no stage

    // A single release: complete with artifact.bin, platform stamp or not.
    const auto single = primary().release(release_json(primary().id, 4));
    ASSERT_TRUE(relcache_store_single(cache, single, "exe"));
    EXPECT_FALSE(fs::exists(cache / "artifacts"));  // the set's directory went with it
    staged = relcache_load_staged(cache);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->kind, StagedRelease::Kind::Single);
    EXPECT_FALSE(relcache_staged_platform(cache));
    // Without a platform stamp the executable is handed out for whichever triple is asked for.
    EXPECT_EQ(relcache_artifact_for_platform(cache, "any-triple"), "exe");
    fs::remove(cache / "artifact.bin");
    EXPECT_FALSE(relcache_load_staged(cache));

    // A set stored over a single removes the single's executable and stamp.
    put(cache / "artifact.bin", "exe");
    // Written by hand because the three-argument store above left no stamp.
    put(cache / "platform.json", R"({"platform": "x"})");
    EXPECT_EQ(relcache_staged_platform(cache), "x");
    // The second triple is not in the set's metadata and is stored all the same. Its slash and
    // space become underscores in the file name; a slash left in place would name a subdirectory.
    ASSERT_TRUE(relcache_store_staged(cache, set, {{"a-triple", "bytes-a"}, {"x86_64/pc windows", "w"}}));
    EXPECT_FALSE(fs::exists(cache / "artifact.bin"));
    EXPECT_FALSE(fs::exists(cache / "platform.json"));
    EXPECT_EQ(slurp(cache / "artifacts" / "x86_64_pc_windows.bin"), "w");
    // release.json is indented; the files are private.
    EXPECT_NE(slurp(cache / "release.json").find("\n  \"metadata_json\""), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((cache / "release.json").c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((cache / "artifacts").c_str(), &st), 0);
    // The directory also needs the owner's execute bit, or the files inside could not be opened.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Relcache, SmallFilesAcceptOnlyTheirTypes) {
    vyn::testing::ScratchDir dir;
    const auto cache = dir.path();
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> want;
    };
    // A negative, quoted or fractional number, a document that is no object and a cut-off one all
    // read as no version, not as an error the caller must handle.
    for (const auto& c : std::initializer_list<Case>{{R"({"version": 5})", 5},
                                                     {R"({"version": -1})", std::nullopt},
                                                     {R"({"version": "5"})", std::nullopt},
                                                     {R"({"version": 5.5})", std::nullopt},
                                                     {R"([5])", std::nullopt},
                                                     {"{", std::nullopt}}) {
        put(cache / "applied.json", c.text);
        EXPECT_EQ(relcache_applied_version(cache), c.want) << c.text;
    }
    // The last case left a lone brace in the file, so the write has to replace the content without
    // reading it first.
    ASSERT_TRUE(relcache_record_applied_version(cache, 9));
    EXPECT_EQ(slurp(cache / "applied.json"), R"({"version":9})");
    ASSERT_TRUE(relcache_record_outcome(cache, "rolled-back:9"));
    EXPECT_EQ(slurp(cache / "last-outcome.json"), R"({"outcome":"rolled-back:9"})");
    EXPECT_EQ(relcache_last_outcome(cache), "rolled-back:9");

    // The subdirectory does not exist yet; the store creates it.
    ASSERT_TRUE(relcache_store_docs(cache / "fresh", "tgz"));
    EXPECT_EQ(relcache_load_docs(cache / "fresh"), "tgz");
    relcache_remove_docs(cache / "fresh");
    EXPECT_FALSE(relcache_load_docs(cache / "fresh"));
}

TEST(Relcache, TheAppliedRecordRoundTripsAndRefusesWhatIsNotARecord) {
    const std::vector<AppliedRecord> records{
        AppliedPending{5, "/bin/vyn.old-5", 1234, std::nullopt},
        AppliedPending{5, "/bin/vyn.old-5", 1234, 3},
        AppliedDone{7},
        RolledBack{9, 8, "/bin/vyn.old-9"},
    };
    // Unreadable text gives nullopt, which equals no record, so this catches a failed read as well
    // as a changed field.
    for (const auto& r : records) EXPECT_EQ(applied_record_read(applied_record_write(r)), r);
    // A missing prior version is written as null. The reader takes null and an absent key alike,
    // as the round trip above and a case below show.
    EXPECT_EQ(applied_record_write(records[0]),
              R"({"phase":"applied-pending","version":5,"rollback_binary":"/bin/vyn.old-5",)"
              R"("candidate_started_ms":1234,"prior_version":null})");

    struct Case {
        std::string_view text;
        std::optional<AppliedRecord> want;
    };
    // Unknown keys are ignored, but a repeated known key refuses the record even though either
    // value would be valid. An optional field of the wrong type also refuses it and is not read as
    // absent.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"phase":"applied"})", std::nullopt},
             {R"({"phase":"applied","version":7,"note":"x"})", AppliedDone{7}},
             {R"({"phase":"applied","version":"7"})", std::nullopt},
             {R"({"phase":"applied","version":7,"version":8})", std::nullopt},
             {R"({"phase":"done","version":7})", std::nullopt},
             {R"({"version":7})", std::nullopt},
             {R"({"phase":"applied-pending","version":5,"rollback_binary":"r","candidate_started_ms":1})",
              AppliedPending{5, "r", 1, std::nullopt}},
             {R"({"phase":"applied-pending","version":5,"rollback_binary":"r","candidate_started_ms":1,)"
              R"("prior_version":"3"})",
              std::nullopt},
             {R"({"phase":"rolled-back","quarantine_version":9,"running_version":8})", std::nullopt},
         })
        EXPECT_EQ(applied_record_read(c.text), c.want) << c.text;
}

TEST(Relcache, TheStagedHashIsThisPlatformsAtTheStagedVersion) {
    vyn::testing::ScratchDir dir;
    const auto cache = dir.path();
    const auto set = primary().update_set(update_set_json(primary().id, 7, {{triple, "ABCDEF"}}));
    ASSERT_TRUE(relcache_store_staged(cache, set, {{triple, "x"}}));
    // The hash comes from the metadata in lower case, not from the stored bytes: "x" does not hash
    // to abcdef.
    EXPECT_EQ(relcache_staged_artifact_hash(cache, 7), "abcdef");
    // Asking for version 6 while 7 is staged gives nothing, so a caller cannot pair one release's
    // hash with another's version.
    EXPECT_FALSE(relcache_staged_artifact_hash(cache, 6));
    // The expiry of 1 ms is long past and stops neither the store nor the lookup.
    ASSERT_TRUE(relcache_store_single(cache, primary().release(release_json(primary().id, 4, 1, "stable", "FF")),
                                      "x"));
    EXPECT_EQ(relcache_staged_artifact_hash(cache, 4), "ff");
}

}  // namespace vyn::update::relcache_test
