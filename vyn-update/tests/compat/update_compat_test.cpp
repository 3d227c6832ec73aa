// Update compatibility: the class of a release against this build's stamps,
// the shared check of a staged release or set (verification, platform entry,
// digest, class), and the admin-rotation notice.
#include "vyn/update/compat/update_compat.hpp"

#include <gtest/gtest.h>

#include "release_test_support.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::update {
namespace {

using namespace testing;
using Kind = ReleaseVerifyError::Kind;

// Trusts the built-in test table with an empty keys file, which pins the channel to "stable". The
// clock is 0, so metadata with an expiry of 0 still passes, because 0 is not greater than 0.
// Raising current above its default is how a test provokes a Rollback.
ReleaseTrust trust_of(std::uint64_t current = 0) {
    proto::StringSink sink;
    return release_trust_build(builtin_table(), ReleaseKeysFile{}, current, 0, sink);
}

// A different abi decides alone: {5, 2} is BrokerBreaking despite its newer brain, and so is the
// lower abi in {1, 0}. With equal abi, only a brain below this build's 1 gives BrokerCompatible;
// an equal or higher one, such as 9, is BrainOnly.
TEST(CompatClassify, TheAbiFirstThenTheBrainVersion) {
    EXPECT_EQ(compat_stamps_current(), (CompatStamps{1, 1}));
    struct Case {
        std::uint32_t brain, abi;
        CompatClass want;
    } cases[] = {
        {5, 2, CompatClass::BrokerBreaking},   {1, 0, CompatClass::BrokerBreaking},
        {0, 1, CompatClass::BrokerCompatible}, {1, 1, CompatClass::BrainOnly},
        {9, 1, CompatClass::BrainOnly},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compat_classify(compat_stamps_current(), CompatStamps{c.brain, c.abi}), c.want)
            << c.brain << "," << c.abi;
        // The verdict carries the release's stamps next to the class, not those of this build.
        EXPECT_EQ(compat_verdict(compat_stamps_current(), c.brain, c.abi),
                  (CompatVerdict{c.brain, c.abi, c.want}));
    }
    EXPECT_EQ(compat_class_name(CompatClass::BrainOnly), "BrainOnly");
    EXPECT_EQ(compat_class_name(CompatClass::BrokerCompatible), "BrokerCompatible");
    EXPECT_EQ(compat_class_name(CompatClass::BrokerBreaking), "BrokerBreaking");
}

// Pins the order of the checks by giving inputs that fail two of them at once and looking at which
// failure is reported.
TEST(CompatCheckStaged, ASingleReleaseIsVerifiedThenItsBytesThenClassified) {
    // Written in upper case on purpose: the digest check lowers the signed side, so this must
    // still match the bytes of abc().
    const std::string sha_abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    const SignedRelease wrapper =
        primary().release(release_json(primary().id, 3, 0, "stable", sha_abc, 0, 1));
    auto verdict = release_check_staged(compat_stamps_current(), wrapper, abc(), trust_of());
    ASSERT_TRUE(verdict) << verdict.error().debug();
    EXPECT_EQ(*verdict, (CompatVerdict{0, 1, CompatClass::BrokerCompatible}));

    // The signature is good, but the digest of empty input is not the signed one.
    EXPECT_EQ(release_check_staged(compat_stamps_current(), wrapper, {}, trust_of()).error().kind,
              Kind::ArtifactMismatch);
    // Verification refusals pass through unchanged, before the bytes are looked at.
    EXPECT_EQ(release_check_staged(compat_stamps_current(), wrapper, {}, trust_of(3)).error().debug(),
              "Rollback { current: 3, candidate: 3 }");
    SignedRelease forged = wrapper;
    // Trailing white space leaves the JSON valid, so parsing succeeds. The signature covers the
    // exact bytes and no longer fits.
    forged.metadata_json.push_back('\n');
    EXPECT_EQ(release_check_staged(compat_stamps_current(), forged, abc(), trust_of()).error().debug(),
              "BadSignature");
}

TEST(CompatCheckStaged, AnUpdateSetNeedsThisPlatformsEntryBeforeAnyDigest) {
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // Only the triple and the abi vary; the brain stamp is fixed at 5, above this build's 1, so
    // the abi alone decides the class. Doubled braces are fmt escapes and come out single in the
    // JSON.
    auto set_json = [&](std::string_view triple, std::uint32_t abi) {
        return fmt::format(R"({{"version": 5, "channel": "stable", "expires_at_ms": 0, "key_id": "{}", )"
                           R"("artifacts": {{"{}": {{"artifact_sha256": "{}", "brain_ipc_version": 5, )"
                           R"("broker_resource_abi": {}}}}}}})",
                           primary().id, triple, digest, abi);
    };
    const auto here = proto::platform_triple();
    auto ok = update_check_staged(compat_stamps_current(), primary().update_set(set_json(here, 2)), here,
                                  abc(), trust_of());
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(*ok, (CompatVerdict{5, 2, CompatClass::BrokerBreaking}));

    // No entry for this platform: refused as such, also when the bytes match nothing.
    const SignedUpdateSet elsewhere = primary().update_set(set_json("x86_64-pc-windows-msvc", 1));
    // Empty bytes are passed so that a digest check made too early would show up as
    // ArtifactMismatch.
    auto missing = update_check_staged(compat_stamps_current(), elsewhere, here, {}, trust_of());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().debug(), fmt::format(R"(NoArtifactForPlatform {{ platform: "{}" }})", here));

    EXPECT_EQ(update_check_staged(compat_stamps_current(), primary().update_set(set_json(here, 1)), here, {},
                                  trust_of())
                  .error()
                  .kind,
              Kind::ArtifactMismatch);
    // The JSON names the primary signer's id while the stranger signs it, so the key lookup
    // succeeds and the refusal is BadSignature, not UnknownKey.
    EXPECT_EQ(update_check_staged(compat_stamps_current(), stranger().update_set(set_json(here, 1)), here,
                                  abc(), trust_of())
                  .error()
                  .kind,
              Kind::BadSignature);
}

// Inserts the notice twice for the same node and subnet and expects one active row at the end.
// Without this coalescing, a rotation that stays incomplete would add another notice at each
// insert.
TEST(AdminRotationNotice, ANodeScopedSystemNoticeThatReplacesTheLastOne) {
    test_support::TempDir dir;
    auto db = store::notifs_open(dir.path / "identity" / "notifs.db");
    ASSERT_TRUE(db) << db.error().text();
    store::EpochCounter epoch = store::epoch_open_at(dir.path / "identity" / "epoch");
    const std::string node(64, 'a');

    auto first = admin_rotation_notice_insert(*db, node, epoch, "lab", "rotate the admin key");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->kind, "admin-rotation-incomplete");
    EXPECT_EQ(first->from_id, "system");
    EXPECT_EQ(first->subnet, "lab");
    EXPECT_EQ(first->body, "rotate the admin key");
    EXPECT_EQ(first->scope, store::NotifScope::Node);
    // The notice is addressed to no single receiver and has no expiry, so it does not lapse by
    // time.
    EXPECT_FALSE(first->to_id);
    EXPECT_FALSE(first->expires_ms);
    ASSERT_TRUE(first->coalesce_key);
    // Only part of the key is checked, which leaves room for whatever else it is built from.
    EXPECT_NE(first->coalesce_key->find("vyn:admin-rotation-incomplete"), std::string::npos);

    auto second = admin_rotation_notice_insert(*db, node, epoch, "lab", "still incomplete");
    ASSERT_TRUE(second);
    auto active = store::notifs_select_active(*db, "lab");
    ASSERT_TRUE(active);
    // Fatal on purpose, since the next line reads the first row. That row must carry the second
    // insert's id, which shows that the newer notice won.
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ(active->at(0).notif_id, second->notif_id);
}

}  // namespace
}  // namespace vyn::update
