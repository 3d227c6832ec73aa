/*
 * Runs staged updates against a scratch home on the real file system and checks what the swap
 * leaves behind: the executable, its rollback copy and the records in the release cache. Each
 * ApplyHost test that applies an update builds a Node, stages signed bytes into its cache and
 * calls the apply function, sometimes several times, because one landing's record decides the next
 * outcome. The last test drives the transitions after a landing, rollback and promotion, directly
 * on a cache with hooks that record what they are told.
 */
#include "vyn/update/apply/apply_host.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "../release_test_support.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/update/apply/applied_transitions.hpp"
#include "vyn/update/relcache/relcache_ops.hpp"

namespace vyn::update::apply_host_test {

namespace fs = std::filesystem;
using namespace vyn::update::testing;
using Kind = ApplyOutcome::Kind;

// A file that cannot be opened reads as an empty string, so a missing executable shows up as a
// failed content comparison.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream closes at the end of its statement, so the
// bytes are on file before the next call reads them.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A home with a release cache, a keys file trusting the primary signer and a
// running executable "vyn" holding "old program".
struct Node {
    // Must stay the first member: the paths below are initialised from it in declaration order.
    vyn::testing::ScratchDir dir;
    fs::path cache = dir.path() / "releases";
    fs::path keys = dir.path() / "identity" / "release-keys.json";
    fs::path exe = dir.path() / "bin" / "vyn";
    std::string triple{proto::platform_triple()};

    Node() {
        // Doubled braces are fmt escapes, so the file reads {"keys": {"<id>": "<hex>"}} with the
        // primary signer's values.
        write_file(keys, fmt::format(R"({{"keys": {{"{}": "{}"}}}})", primary().id, primary().public_hex()));
        write_file(exe, "old program");
    }

    // Version 5 gives the product version "v0.5.0", and the default stamps of 1 and 1 are this
    // build's own, so a plain stage can land without a full restart. The assertion is fatal only
    // to this helper: after a failure the calling test carries on.
    void stage(std::uint64_t version, std::string_view bytes = "new program", const Signer& by = primary(),
               std::uint32_t brain = 1, std::uint32_t abi = 1) {
        const auto set = by.update_set(update_set_json(
            by.id, version, {{triple, proto::sha256_hex(bytes), brain, abi}}, fmt::format("v0.{}.0", version)));
        ASSERT_TRUE(relcache_store_staged(cache, set, {{triple, std::string(bytes)}}));
    }
    // Looks for the rollback file of version 5 only, so it tells nothing about a test that stages
    // another number.
    bool untouched() const {
        return read_all(exe) == "old program" && !fs::exists(exe.parent_path() / "vyn.old-5");
    }
};

TEST(ApplyHost, AVerifiedSetLandsBesideItsRollbackAndIsPending) {
    Node n;
    n.stage(5);
    const auto outcome = apply_staged_update(n.cache, n.keys, n.exe);
    EXPECT_EQ(outcome.kind, Kind::Landed) << outcome.text;
    EXPECT_EQ(outcome.version, 5u);
    EXPECT_EQ(outcome.product_version, "v0.5.0");
    EXPECT_EQ(read_all(n.exe), "new program");
    EXPECT_EQ(read_all(n.dir.path() / "bin" / "vyn.old-5"), "old program");
    struct stat st{};
    ASSERT_EQ(::stat(n.exe.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permission bits for the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // runnable, by its owner only

    auto record = relcache_applied_state(n.cache);
    ASSERT_TRUE(record);
    const auto* pending = std::get_if<AppliedPending>(&*record);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->version, 5u);
    EXPECT_EQ(pending->rollback_binary, (n.dir.path() / "bin" / "vyn.old-5").string());
    // Nothing was ever promoted in this cache, so there is no earlier version to name.
    EXPECT_EQ(pending->prior_version, std::nullopt);
    EXPECT_EQ(relcache_last_outcome(n.cache), "apply-pending");
    EXPECT_EQ(relcache_applied_version(n.cache), std::nullopt);  // only promotion writes it

    // Pending at 5: the same stage is up to date.
    EXPECT_EQ(apply_staged_update(n.cache, n.keys, n.exe).kind, Kind::UpToDate);
}

// Each case gets a fresh Node, spoils one thing in it and names the outcome expected. The stamp
// cases stage brain 0 or abi 2 against this build's 1 and 1, and both ask for a full restart
// although their signatures and bytes are good.
TEST(ApplyHost, RefusalsLeaveTheExecutableUntouched) {
    struct Case {
        std::string name;
        std::function<void(Node&)> arrange;
        Kind kind;
        std::string text;  // the start of the outcome's text
    };
    const std::vector<Case> cases{
        {"bad signature",
         [](Node& n) {
             // The metadata still names the primary signer while the signature is the stranger's,
             // so the key is found and the check fails at BadSignature. The next case differs in
             // that the stranger's own id is in the metadata, which ends at UnknownKey.
             n.stage(5);
             auto staged = relcache_load_staged(n.cache);
             auto set = staged->as_update_set();
             set.signature_hex = stranger().sign_hex(set.metadata_json);
             ASSERT_TRUE(relcache_store_staged(n.cache, set, {{n.triple, "new program"}}));
         },
         Kind::Refused, "BadSignature"},
        {"unknown signer", [](Node& n) { n.stage(5, "new program", stranger()); }, Kind::Refused,
         "UnknownKey(\"vyn-release-other\")"},
        {"bytes swapped after staging",
         [](Node& n) {
             n.stage(5);
             // Overwrites the staged file behind the cache's back. The signed set is intact, so
             // only hashing the bytes at apply time can notice.
             write_file(relcache_artifact_path(n.cache, n.triple), "evil program");
         },
         Kind::Refused, "ArtifactMismatch"},
        {"no trusted key",
         [](Node& n) {
             n.stage(5);
             // The file is valid JSON, but its only key does not decode, so it is skipped and adds
             // no trust.
             write_file(n.keys, R"({"keys": {"k": "not hex"}})");
         },
         Kind::Refused, "release-keys.json unprovisioned (no trusted keys)"},
        {"older brain", [](Node& n) { n.stage(5, "new program", primary(), 0, 1); }, Kind::NeedsFullRestart, ""},
        {"other broker resources", [](Node& n) { n.stage(5, "new program", primary(), 1, 2); },
         Kind::NeedsFullRestart, ""},
        {"nothing staged", [](Node&) {}, Kind::NothingStaged, ""},
        {"quarantined",
         [](Node& n) {
             n.stage(5);
             // Records that version 5 was rolled back to 4, which bars the staged 5 although
             // nothing is wrong with its bytes.
             ASSERT_TRUE(relcache_record_applied_state(n.cache, RolledBack{5, 4, "r"}));
         },
         Kind::Quarantined, ""},
        {"applied at a later version",
         [](Node& n) {
             n.stage(5);
             // The staged 5 is below the applied 6, so it counts as up to date and not as an
             // error.
             ASSERT_TRUE(relcache_record_applied_version(n.cache, 6));
         },
         Kind::UpToDate, ""},
        {"single without platform stamp",
         [](Node& n) {
             ASSERT_TRUE(relcache_store_single(
                 n.cache, primary().release(release_json(primary().id, 5, 4'000'000'000'000, "stable",
                                                         proto::sha256_hex("new program"))),
                 "new program"));
         },
         Kind::Refused, "staged single release has no platform stamp"},
        {"single for another platform",
         [](Node& n) {
             ASSERT_TRUE(relcache_store_single(
                 n.cache, primary().release(release_json(primary().id, 5, 4'000'000'000'000, "stable",
                                                         proto::sha256_hex("new program"))),
                 "new program"));
             // Written after the store so that this stamp is the one the apply reads.
             write_file(n.cache / "platform.json", R"({"platform": "mips-unknown-none"})");
         },
         Kind::Refused, "staged single targets platform mips-unknown-none, not this node's "},
        {"this platform's file missing",
         [](Node& n) {
             // The set lists this platform, but the store below is given bytes for the other one
             // alone. The outcome is Failed, not Refused, and the placeholder digests are never
             // compared because there is no file to hash.
             const auto set = primary().update_set(
                 update_set_json(primary().id, 5, {{"other-triple", "aa"}, {n.triple, "bb"}}));
             ASSERT_TRUE(relcache_store_staged(n.cache, set, {{"other-triple", "x"}}));
         },
         Kind::Failed, "staged artifact for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        c.arrange(n);
        const auto outcome = apply_staged_update(n.cache, n.keys, n.exe);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
        // Compares only as many characters as the case gives, so an empty text accepts whatever
        // the outcome says.
        EXPECT_EQ(outcome.text.substr(0, c.text.size()), c.text);
        EXPECT_TRUE(n.untouched());
        // A refused or skipped apply must not write a last outcome; a landing would have left
        // "apply-pending".
        EXPECT_FALSE(relcache_last_outcome(n.cache).has_value());
    }
}

// Version 9 is barred after its rollback, while the higher 10 may still land. Version 3 stays the
// last promoted one throughout, as neither 10 nor 11 is promoted here.
TEST(ApplyHost, QuarantineHoldsOnlyTheFailedVersionAndALaterLandingKeepsThePrior) {
    Node n;
    ASSERT_TRUE(relcache_record_applied_version(n.cache, 3));
    ASSERT_TRUE(relcache_record_applied_state(n.cache, RolledBack{9, 3, "r"}));
    n.stage(9);
    EXPECT_EQ(apply_staged_update(n.cache, n.keys, n.exe).kind, Kind::Quarantined);
    n.stage(10, "ten");
    EXPECT_EQ(apply_staged_update(n.cache, n.keys, n.exe).kind, Kind::Landed);
    // A newer stage while 10 is on trial: the trial's executable goes aside.
    n.stage(11, "eleven");
    EXPECT_EQ(apply_staged_update(n.cache, n.keys, n.exe).kind, Kind::Landed);
    auto record = relcache_applied_state(n.cache);
    ASSERT_TRUE(record);
    const auto pending = std::get<AppliedPending>(*record);
    // The prior version is the promoted 3, not the 10 that was still on trial, yet the rollback
    // file holds the bytes of 10, since that was the executable being replaced.
    EXPECT_EQ(pending.prior_version, 3u);
    EXPECT_EQ(read_all(pending.rollback_binary), "ten");
    EXPECT_EQ(read_all(n.exe), "eleven");
}

// Covers the two points of failure around the swap. When the connection fails, nothing has been
// moved; when the restart request fails, the new executable stays in place and the text says so.
TEST(ApplyHost, ALiveApplyConnectsFirstAndKeepsTheSwapWhenTheRestartFails) {
    Node n;
    n.stage(5);
    auto refused = apply_staged_update_live(n.cache, n.keys, n.exe, [] {
        return std::expected<BrainRestartRequest, std::string>(std::unexpected("no broker"));
    });
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_EQ(refused.text, "broker connect: no broker");
    EXPECT_TRUE(n.untouched());

    // The outer result is the connection, which succeeds and yields a callable. The inner result
    // is the restart request, which fails only once the swap is done.
    auto failed = apply_staged_update_live(n.cache, n.keys, n.exe, [] {
        return std::expected<BrainRestartRequest, std::string>(
            [] { return std::expected<bool, std::string>(std::unexpected("reset")); });
    });
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_TRUE(failed.text.starts_with("binary swapped to v5, but the brain-restart trigger failed: reset — "))
        << failed.text;
    EXPECT_EQ(read_all(n.exe), "new program");
    // The failed restart did not undo the pending record for 5, so applying the same stage again
    // has nothing to do.
    EXPECT_EQ(apply_staged_update(n.cache, n.keys, n.exe).kind, Kind::UpToDate);

    // A higher version is needed here, because 5 would be answered with UpToDate before a restart
    // is tried.
    n.stage(6, "six");
    auto live = apply_staged_update_live(n.cache, n.keys, n.exe, [] {
        return std::expected<BrainRestartRequest, std::string>([] { return std::expected<bool, std::string>(true); });
    });
    EXPECT_EQ(live.kind, Kind::LiveApplied);
    EXPECT_TRUE(live.honored);
    EXPECT_EQ(live.version, 6u);
}

// The suffix goes after the full file name, extension included. A path ending in a slash has no
// file name, so "vyn-binary" stands in for it.
TEST(ApplyHost, TheRollbackFileIsNamedAfterTheExecutable) {
    EXPECT_EQ(rollback_binary_path("/opt/vyn.exe", 12), fs::path("/opt/vyn.exe.old-12"));
    EXPECT_EQ(rollback_binary_path("/opt/", 3), fs::path("/opt/vyn-binary.old-3"));
}

TEST(AppliedTransitions, RollbackQuarantinesThePendingVersionAndKeepsAppliedJson) {
    vyn::testing::ScratchDir dir;
    const auto cache = dir.path();
    std::vector<std::string> log;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> notices;
    int dismissed = 0;
    UpdateNoticeHooks hooks{[&](std::uint64_t q, std::uint64_t r) { notices.emplace_back(q, r); },
                            [&] { ++dismissed; }, [&](std::string_view l) { log.emplace_back(l); }};

    // With no record, or with one already done, there is nothing pending: the call must neither
    // log nor write a state.
    roll_back_pending(cache, std::nullopt, hooks);
    roll_back_pending(cache, AppliedRecord{AppliedDone{4}}, hooks);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(relcache_applied_state(cache));

    ASSERT_TRUE(relcache_record_applied_version(cache, 3));
    record_landing(cache, 5, "/bin/vyn.old-5", 77);
    roll_back_pending(cache, relcache_applied_state(cache), hooks);
    // The rollback target is 3 because that version was promoted before the landing. The applied
    // version below stays 3 as well, so rolling back does not rewrite it.
    EXPECT_EQ(relcache_applied_state(cache), AppliedRecord(RolledBack{5, 3, "/bin/vyn.old-5"}));
    EXPECT_EQ(relcache_last_outcome(cache), "rolled-back:5");
    EXPECT_EQ(relcache_applied_version(cache), 3u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "BRAIN_ROLLBACK: update v5 failed readiness — rolling back to v3 (/bin/vyn.old-5), "
                      "quarantining v5");
    EXPECT_EQ(notices, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 3}}));

    // With no prior version the one just below is assumed, 4 for 5. For 0 the result stays 0 and
    // does not wrap round to the largest unsigned value.
    EXPECT_EQ(rollback_running_version(AppliedPending{5, "r", 0, std::nullopt}), 4u);
    EXPECT_EQ(rollback_running_version(AppliedPending{0, "r", 0, std::nullopt}), 0u);

    mark_applied(cache, 6, hooks);
    EXPECT_EQ(relcache_applied_state(cache), AppliedRecord(AppliedDone{6}));
    EXPECT_EQ(relcache_applied_version(cache), 6u);
    EXPECT_EQ(relcache_last_outcome(cache), "applied");
    // Counts over the whole test, so the notice was dismissed exactly once.
    EXPECT_EQ(dismissed, 1);
}

}  // namespace vyn::update::apply_host_test
