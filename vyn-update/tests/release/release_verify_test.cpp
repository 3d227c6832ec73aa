// Release verification with keys made at run time: signatures over the exact
// bytes, the order of the checks, the trust built from the built-in table and
// the keys file, the digests, the texts and debug forms of every refusal, and
// signatures made by other implementations (RFC 8032's vectors, the openssl
// command-line tool).
#include "vyn/update/release/release_verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "release_test_support.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::update::verify_test {
namespace {

using namespace testing;
using Kind = ReleaseVerifyError::Kind;

// Builds the trust the cases verify against. The defaults mean no keys file, nothing installed and
// a clock of 0, which turns expiry off. Building must print nothing, so a case that passes an
// unusable key by mistake is reported here and not as a puzzling refusal later.
ReleaseTrust trust_of(const ReleaseKeysFile& file = {}, std::uint64_t current = 0, std::uint64_t now = 0) {
    proto::StringSink sink;
    ReleaseTrust trust = release_trust_build(builtin_table(), file, current, now, sink);
    EXPECT_EQ(sink.str(), "");
    return trust;
}

// Turns acceptance into "ok", so one table can hold accepted and refused cases and compare plain
// strings.
std::string describe(const std::expected<ReleaseMetadata, ReleaseVerifyError>& r) {
    return r ? "ok" : r.error().debug();
}

TEST(ReleaseVerify, SignedWrappersVerifyAndAnyChangedByteBreaksThem) {
    const std::string meta = release_json(primary().id);
    auto ok = release_verify_signed(primary().release(meta), trust_of());
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(ok->version, 3u);
    // The key is chosen by the id in the metadata, so the second built-in key works without being
    // named to the verifier.
    EXPECT_TRUE(release_verify_signed(recovery().release(release_json(recovery().id)), trust_of()));

    SignedRelease spaced = primary().release(meta);
    spaced.metadata_json.insert(1, " ");  // still the same metadata, no longer the signed bytes
    EXPECT_EQ(describe(release_verify_signed(spaced, trust_of())), "BadSignature");

    SignedRelease other = stranger().release(meta);  // names the primary, signed by another key
    EXPECT_EQ(describe(release_verify_signed(other, trust_of())), "BadSignature");

    // The signature text may be in either case, because it is decoded before use. The metadata has
    // no such freedom, being compared as bytes.
    SignedRelease upper = primary().release(meta);
    std::ranges::transform(upper.signature_hex, upper.signature_hex.begin(), ::toupper);
    EXPECT_TRUE(release_verify_signed(upper, trust_of()));

    // An odd length is reported before any digit is looked at, and the byte count matters once
    // decoding has succeeded. So 126 digits give 63 bytes, 127 are odd, and 64 + 1 + 63 = 128
    // characters get as far as the space, 0x20. A space before a full signature makes 129
    // characters and is reported as odd, not as a bad digit.
    struct Case {
        std::string signature;
        std::string debug;
    } hex_cases[] = {
        {"", R"(Malformed("signature is 0 bytes, want 64"))"},
        {std::string(126, 'a'), R"(Malformed("signature is 63 bytes, want 64"))"},
        {std::string(127, 'a'), R"(Malformed("hex length 127 is odd"))"},
        {std::string(64, 'a') + " " + std::string(63, 'a'), R"(Malformed("non-hex byte 0x20"))"},
        {" " + primary().sign_hex(meta), R"(Malformed("hex length 129 is odd"))"},
    };
    for (const auto& c : hex_cases)
        EXPECT_EQ(describe(release_verify_signed(SignedRelease{meta, c.signature}, trust_of())), c.debug);
}

TEST(ReleaseVerify, TheChecksRunInTheirOrder) {
    ReleaseKeysFile revoking;
    // One id is in no table and the other is built in, so revocation is tried both with and
    // without a key behind the id.
    revoking.revoked = {"nobody-knows", primary().id};
    ReleaseKeysFile replacing;  // the recovery id now names the stranger's key
    replacing.keys[recovery().id] = stranger().public_hex();
    // Several rows break two rules at once, and the refusal reported tells which check ran first.
    // For example, version 0 expiring at 5 with a clock of 6 fails both expiry and rollback, and
    // Expired is the answer. A reordering of the checks would change these texts even where the
    // release stays refused.
    struct Case {
        std::string name;
        SignedRelease wrapper;
        ReleaseTrust trust;
        std::string debug;
    } cases[] = {
        {"unreadable metadata, whatever its signature", SignedRelease{"{}", "zz"}, trust_of(),
         R"(Malformed("missing field `version`"))"},
        {"revoked beats unknown", primary().release(release_json("nobody-knows")), trust_of(revoking),
         R"(RevokedKey("nobody-knows"))"},
        {"a revoked built-in id", primary().release(release_json(primary().id)), trust_of(revoking),
         R"(RevokedKey("vyn-release-main"))"},
        {"unknown before the signature", SignedRelease{release_json("k9"), ""}, trust_of(),
         R"(UnknownKey("k9"))"},
        {"a built-in replaced by id", recovery().release(release_json(recovery().id)), trust_of(replacing),
         "BadSignature"},
        {"the replacement signs", stranger().release(release_json(recovery().id)), trust_of(replacing), "ok"},
        {"the signature before the channel",
         stranger().release(release_json(primary().id, 3, 10'000, "beta")), trust_of(), "BadSignature"},
        {"channels compare case included", primary().release(release_json(primary().id, 3, 10'000, "Stable")),
         trust_of(), R"(ChannelMismatch { pinned: "stable", got: "Stable" })"},
        {"expiry equal to now passes", primary().release(release_json(primary().id, 3, 10'000)),
         trust_of({}, 0, 10'000), "ok"},
        {"one millisecond later it fails", primary().release(release_json(primary().id, 3, 10'000)),
         trust_of({}, 0, 10'001), "Expired { now_ms: 10001, expires_at_ms: 10000 }"},
        {"a clock of 0 turns expiry off", primary().release(release_json(primary().id, 3, 0)), trust_of(),
         "ok"},
        {"expiry before rollback", primary().release(release_json(primary().id, 0, 5)), trust_of({}, 0, 6),
         "Expired { now_ms: 6, expires_at_ms: 5 }"},
        {"version 0 against current 0", primary().release(release_json(primary().id, 0)), trust_of(),
         "Rollback { current: 0, candidate: 0 }"},
        {"equal to current", primary().release(release_json(primary().id, 7)), trust_of({}, 7),
         "Rollback { current: 7, candidate: 7 }"},
        {"above current", primary().release(release_json(primary().id, 8)), trust_of({}, 7), "ok"},
    };
    // Uses EXPECT so that one failing row does not hide the ones after it; the name tells them
    // apart.
    for (const auto& c : cases)
        EXPECT_EQ(describe(release_verify_signed(c.wrapper, c.trust)), c.debug) << c.name;

    // The candidate must be strictly greater than the current version, and that is at least 0, so
    // a release numbered 0 cannot pass even where nothing is installed.
    auto rollback = release_verify_signed(primary().release(release_json(primary().id, 0)), trust_of());
    EXPECT_EQ(rollback.error().message(), "rollback rejected: candidate 0 not greater than current 0");
    auto expired =
        release_verify_signed(primary().release(release_json(primary().id, 3, 10)), trust_of({}, 0, 11));
    // The clock comes first and the expiry second, so the text reads as the comparison that
    // failed.
    EXPECT_EQ(expired.error().message(), "release metadata expired (11 > 10)");
}

TEST(ReleaseVerify, AnUpdateSetGoesThroughTheSameChecks) {
    // Doubled braces are fmt's escape for single ones. The artifacts map comes out empty and the
    // set still verifies: whether this platform has an entry is a question for the later digest
    // check.
    const std::string set = fmt::format(
        R"({{"version": 2, "channel": "stable", "expires_at_ms": 0, "key_id": "{}", "artifacts": {{}}}})",
        primary().id);
    EXPECT_TRUE(release_verify_update_set(primary().update_set(set), trust_of()));
    SignedUpdateSet bad = primary().update_set(set);
    // A trailing space leaves the JSON readable, so the refusal comes from the signature and not
    // from parsing.
    bad.metadata_json += " ";
    EXPECT_EQ(release_verify_update_set(bad, trust_of()).error().debug(), "BadSignature");
    // The set's version is 2, equal to the current one, and equality is already a rollback.
    EXPECT_EQ(release_verify_update_set(primary().update_set(set), trust_of({}, 2)).error().kind,
              Kind::Rollback);
    // A single release's metadata is no update set.
    EXPECT_EQ(
        release_verify_update_set(primary().update_set(release_json(primary().id)), trust_of()).error().kind,
        Kind::Malformed);
}

TEST(ReleaseVerify, SignatureOnlyLooksAtNothingButTheSignature) {
    auto key = release_key_from_hex(primary().public_hex());
    ASSERT_TRUE(key);
    // Version 0, another channel, long expired: only the signature counts here.
    const SignedRelease wrapper = primary().release(release_json("anyone", 0, 1, "beta"));
    // The key is passed in directly and no trust is involved, so the id "anyone" is not looked up.
    EXPECT_TRUE(release_verify_signature_only(wrapper, *key));
    EXPECT_EQ(release_verify_signature_only(stranger().release(wrapper.metadata_json), *key).error().kind,
              Kind::BadSignature);
    // The metadata must still be readable, and that is checked first: the signature belongs to
    // other bytes, yet the answer is Malformed.
    EXPECT_EQ(release_verify_signature_only(SignedRelease{"[]", wrapper.signature_hex}, *key).error().kind,
              Kind::Malformed);
}

TEST(ReleaseTrustBuild, BadKeysAreSkippedWithOneLineAndTheRestStays) {
    ReleaseKeysFile file;
    // Dropping one digit leaves 63, an odd length that cannot be decoded.
    const std::string short_key = stranger().public_hex().substr(1);
    file.keys["a-short-one"] = short_key;
    file.keys[primary().id] = "zz";  // a bad replacement leaves the built-in key in place
    file.keys["the-stranger"] = stranger().public_hex();
    file.channel = "beta";
    std::vector<BuiltinReleaseKey> builtins = builtin_table();
    // This is well-formed hex of the right length, so a length check alone would let it in; it is
    // refused as a point. The table holds a view, which is fine for a literal because that lives
    // as long as the program.
    builtins[1].public_key_hex =
        std::string_view("0100000000000000000000000000000000000000000000000000000000000000");
    proto::StringSink sink;
    const ReleaseTrust trust = release_trust_build(builtins, file, 4, 5, sink);
    // Built-in keys are reported first, with their own prefix, then the file's keys in map order,
    // which is why a-short-one precedes vyn-release-main. The stranger's key lies between them and
    // gives no line.
    EXPECT_EQ(sink.str(),
              "RELEASE_KEY_BAD:builtin:vyn-release-spare — skipped (not a valid key)\n"
              "RELEASE_KEY_BAD:a-short-one — skipped (not a valid key)\n"
              "RELEASE_KEY_BAD:vyn-release-main — skipped (not a valid key)\n");
    // The primary's built-in key and the stranger's key remain.
    ASSERT_EQ(trust.keys.size(), 2u);
    EXPECT_EQ(proto::public_key_hex(trust.keys.at(primary().id)), primary().public_hex());
    EXPECT_EQ(trust.channel, "beta");
    EXPECT_EQ(trust.current_version, 4u);
    EXPECT_EQ(trust.now_ms, 5u);
    // Verification goes on with the keys that remain.
    EXPECT_TRUE(
        release_verify_signed(stranger().release(release_json("the-stranger", 5, 100, "beta")), trust));
    // The spare key was skipped, so its id is unknown. The release also has an expiry of 0 against
    // a clock of 5, but the key lookup comes earlier and decides the answer.
    EXPECT_EQ(release_verify_signed(recovery().release(release_json(recovery().id, 5, 0, "beta")), trust)
                  .error()
                  .debug(),
              R"(UnknownKey("vyn-release-spare"))");
}

TEST(ReleaseTrustBuild, TheKeysFileIsReadAfreshAndABrokenOneCountsAsEmptySilently) {
    test_support::TempDir home;
    // Needed by release_keys_load at the end, which takes no path and finds the file through this
    // variable. The calls before it name the file themselves.
    const test_support::ScopedEnv env("VYN_HOME", home.path.c_str());
    const store::Path file = home.path / "identity" / "release-keys.json";
    std::filesystem::create_directories(file.parent_path());
    // Each call reads the file again with a new sink and overwrites the caller's text, so a check
    // sees just the output of the latest load.
    auto load = [&](std::string& printed) {
        proto::StringSink sink;
        ReleaseTrust t = release_keys_load_with(file, builtin_table(), 0, 0, sink);
        printed = sink.str();
        return t;
    };
    std::string printed;
    EXPECT_EQ(load(printed).keys.size(), 2u);  // no file: the built-in keys, "stable"
    EXPECT_EQ(printed, "");

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load that follows.
    std::ofstream(file) << R"({"keys": {"extra": ")" << stranger().public_hex()
                        << R"("}, "channel": "edge"})";
    ReleaseTrust t = load(printed);
    // The two built-in keys plus the one from the file.
    EXPECT_EQ(t.keys.size(), 3u);
    EXPECT_EQ(t.channel, "edge");
    // A repeated field, text that is no JSON and a byte that is no UTF-8. After each, the extra
    // key and the "edge" channel of the earlier load must be gone, which shows that nothing is
    // carried over from one load to the next.
    for (std::string broken : {R"({"keys": {}, "keys": {}})", "not json", "\xFF"}) {
        std::ofstream(file, std::ios::trunc) << broken;
        t = load(printed);
        EXPECT_EQ(t.keys.size(), 2u) << broken;
        EXPECT_EQ(t.channel, "stable");
        EXPECT_EQ(printed, "");
    }
    // The identity directory's file under the home, on this build's own table.
    std::ofstream(file, std::ios::trunc) << R"({"revoked": ["x"], "channel": "edge"})";
    const ReleaseTrust own = release_keys_load(0, 0);
    EXPECT_EQ(own.channel, "edge");
    // A revoked id is kept even if no key has that name.
    EXPECT_EQ(own.revoked, std::set<std::string>{"x"});
    // Compared with the table's size instead of a fixed number, so adding a built-in key does not
    // break the test. It also fails if one of the built-in keys is unusable, since such a key
    // would be skipped.
    EXPECT_EQ(own.keys.size(), builtin_release_keys().size());
}

TEST(ReleaseKeyFromHex, OnlyThirtyTwoBytesOfAUsablePoint) {
    EXPECT_TRUE(release_key_from_hex(primary().public_hex()));
    std::string upper = primary().public_hex();
    std::ranges::transform(upper, upper.begin(), ::toupper);
    EXPECT_TRUE(release_key_from_hex(upper));
    // Cutting one digit leaves 63, which is odd; cutting two leaves 62, which decode to 31 bytes.
    // With "0x" in front the length is 64 again, so the prefix is caught as a digit: the 0 passes
    // and x, 0x78, does not. The last two rows decode to 32 bytes and fail as points.
    struct Case {
        std::string text;
        std::string debug;
    } cases[] = {
        {primary().public_hex().substr(1), R"(Malformed("hex length 63 is odd"))"},
        {primary().public_hex().substr(2), R"(Malformed("public key is 31 bytes, want 32"))"},
        {"0x" + primary().public_hex().substr(2), R"(Malformed("non-hex byte 0x78"))"},
        // The neutral point (small order) and a y beyond the field: no usable key.
        {"01" + std::string(62, '0'), R"(Malformed("invalid ed25519 public key"))"},
        {std::string(64, 'f'), R"(Malformed("invalid ed25519 public key"))"},
    };
    for (const auto& c : cases) {
        auto key = release_key_from_hex(c.text);
        EXPECT_EQ(key ? "ok" : key.error().debug(), c.debug) << c.text;
    }
}

TEST(ReleaseHexDecode, TheExactTexts) {
    // Upper and lower case may be mixed within one text, even within one byte.
    EXPECT_EQ(release_hex_decode("0aFf"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(release_hex_decode("abc").error(), "hex length 3 is odd");
    // The first offending byte is named, in lower-case hex.
    EXPECT_EQ(release_hex_decode("zz").error(), "non-hex byte 0x7a");
    // The second digit of a pair is checked as well as the first.
    EXPECT_EQ(release_hex_decode("a-").error(), "non-hex byte 0x2d");
    // A 0x prefix is not skipped.
    EXPECT_EQ(release_hex_decode("0x12").error(), "non-hex byte 0x78");
}

// Dereferences the result unchecked, so the argument must be valid hex. An empty text is valid and
// gives no bytes, which the first vector below relies on.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
    return *release_hex_decode(hex);
}

TEST(Ed25519Interop, TheRfc8032VectorsVerify) {
    // Messages of zero, one and two bytes. The public key and signature stay as hex because the
    // functions under test decode those themselves; the message is passed as bytes.
    struct Vector {
        std::string_view public_key, message, signature;
    } vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595bbe"
         "24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb430"
         "2aeeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15e9716e"
         "d28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        auto key = release_key_from_hex(v.public_key);
        ASSERT_TRUE(key) << v.public_key;
        EXPECT_TRUE(release_verify_detached(bytes_of(v.message), v.signature, *key)) << v.signature;
        std::vector<std::uint8_t> changed = bytes_of(v.message);
        // A zero byte is added instead of changing an existing one, because the first message is
        // empty and has none to change. It also shows that the message length is covered by the
        // signature.
        changed.push_back(0);
        EXPECT_EQ(release_verify_detached(changed, v.signature, *key).error().kind, Kind::BadSignature);
    }
}

TEST(Ed25519Interop, AScalarWithTheGroupOrderAddedIsRefused) {
    // S + L is the same scalar modulo L, so a verifier that skips the range
    // check accepts it: a second valid-looking signature for one message.
    constexpr std::array<std::uint8_t, 32> order = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    const std::string meta = release_json(primary().id);
    // An Ed25519 signature is 64 bytes: a point in the first 32 and the scalar S in the last 32,
    // lowest byte first. The order above is written the same way round, so the loop can add from
    // index 0 upwards.
    std::vector<std::uint8_t> sig = bytes_of(primary().sign_hex(meta));
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Widened to unsigned so the overflow of a byte is kept: 0xff + 0xed is 0x1ec, which
        // stores 0xec and carries 1 into the next byte.
        const unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L, and L is little more than 2^252, so the sum stays below 2^254 and fits the 32
    // bytes. A carry out of the top would mean the bytes no longer hold S + L, and the refusal
    // below would prove nothing.
    ASSERT_EQ(carry, 0u);
    auto key = release_key_from_hex(primary().public_hex());
    // The length is still 64 bytes, so this is a failed signature and not a malformed one.
    EXPECT_EQ(release_verify_signature(meta, proto::hex_encode(sig), *key).error().kind, Kind::BadSignature);
    // The untouched signature passes with the same key and text, so the refusal above comes from
    // the addition alone.
    EXPECT_TRUE(release_verify_signature(meta, primary().sign_hex(meta), *key));
}

TEST(Ed25519Interop, AReleaseSignedWithTheOpensslToolVerifies) {
    // Made once with OpenSSL 3.0 (`genpkey -algorithm ed25519`, `pkeyutl -sign
    // -rawin`; the public key is the last 32 bytes of the DER key); the private
    // key was not kept.
    const std::string meta =
        R"({"version": 7, "channel": "stable", "expires_at_ms": 0, "key_id": "openssl-fixture", )"
        R"("artifact_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", )"
        R"("brain_ipc_version": 1, "broker_resource_abi": 1, "product_version": "0.70.1"})";
    const SignedRelease wrapper{
        meta,
        "00817eccc4fde0ef3bd87857806852b61573bfaec3e415221a0c11ff8961daafff5e99c2e178ab09736d"
        "74874635af60e3f18bf56593e3c3b3452366204e8e03"};
    ReleaseKeysFile file;
    // The id is in no built-in table, so the release verifies through the keys file alone.
    file.keys["openssl-fixture"] = "e911571e5406aa610e57ef97a36640d4d54d8bf44b8167b291e424f28847700b";
    auto verified = release_verify_signed(wrapper, trust_of(file));
    ASSERT_TRUE(verified) << verified.error().debug();
    EXPECT_EQ(verified->product_version, "0.70.1");
    // The digest in the metadata is the SHA-256 of the three bytes "abc".
    EXPECT_TRUE(release_verify_release_digest(*verified, abc()));
    SignedRelease changed = wrapper;
    // The replacement has the same length and leaves valid JSON, so the signature is the one thing
    // that can fail.
    changed.metadata_json.replace(changed.metadata_json.find("0.70.1"), 6, "0.70.2");
    EXPECT_EQ(release_verify_signed(changed, trust_of(file)).error().kind, Kind::BadSignature);
}

TEST(ReleaseDigests, SignedDigestsInEitherCaseAndTheTextsOfAMismatch) {
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = lower;
    std::ranges::transform(upper, upper.begin(), ::toupper);
    // Just the digest is set; the other fields stay at their defaults because the digest check
    // needs none of them.
    ReleaseMetadata single;
    single.artifact_sha256 = upper;
    EXPECT_TRUE(release_verify_release_digest(single, abc()));
    auto mismatch = release_verify_release_digest(single, std::vector<std::uint8_t>{'a', 'b'});
    ASSERT_FALSE(mismatch);
    // The signed digest is repeated in the case it was written in, while the computed one is in
    // lower case. Comparing the two texts by eye therefore has to ignore case.
    EXPECT_EQ(mismatch.error().message(),
              "artifact digest mismatch: signed " + upper +
                  ", actual fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    EXPECT_EQ(mismatch.error().debug(),
              "ArtifactMismatch { signed: \"" + upper +
                  "\", actual: \"fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603\" }");

    UpdateSetMetadata set;
    set.artifacts["x86_64-pc-windows-msvc"] = UpdateArtifactMetadata{lower, 1, 1, "vyn.exe"};
    // The stamp of 2 differs from the other entry's 1, so the entry returned below shows that this
    // platform's was picked.
    set.artifacts[std::string(proto::platform_triple())] = UpdateArtifactMetadata{upper, 2, 1, std::nullopt};
    auto entry = release_verify_artifact_digest(set, proto::platform_triple(), abc());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->brain_ipc_version, 2u);
    // An empty artifact is hashed like any other and ends as a mismatch, without an error of its
    // own.
    EXPECT_EQ(release_verify_artifact_digest(set, proto::platform_triple(), {}).error().kind,
              Kind::ArtifactMismatch);
    // At most the Windows entry is left now, so the Linux triple is missing whatever machine runs
    // the test.
    set.artifacts.erase(std::string(proto::platform_triple()));
    auto missing = release_artifact_for_platform(set, "x86_64-unknown-linux-gnu");
    EXPECT_EQ(missing.error().debug(), R"(NoArtifactForPlatform { platform: "x86_64-unknown-linux-gnu" })");
    EXPECT_EQ(missing.error().message(), "no artifact for platform x86_64-unknown-linux-gnu");
    EXPECT_FALSE(release_artifact_for_platform(set, "X86_64-pc-windows-msvc"));  // exact lookups

    // A set without docs is valid, but asking to check docs against it is reported as malformed.
    // There is no separate kind for this.
    EXPECT_EQ(release_verify_docs_digest(set, abc()).error().message(),
              "malformed release: set carries no docs entry");
    set.docs = UpdateDocsMetadata{"docs.zip", upper};
    EXPECT_TRUE(release_verify_docs_digest(set, abc()));
    EXPECT_EQ(release_verify_docs_digest(set, {}).error().kind, Kind::ArtifactMismatch);
}

TEST(ReleaseVerifyError, TextsAndDebugForms) {
    // The one text goes to whatever the kind names: a key id for the key refusals, a platform for
    // a missing artifact.
    auto of = [](Kind kind, std::string text = {}) { return ReleaseVerifyError::of(kind, std::move(text)); };
    // This kind and Expired carry two values each, more than the single text can hold, so their
    // fields are set by hand.
    ReleaseVerifyError channel = of(Kind::ChannelMismatch);
    channel.pinned = "stable";
    channel.got = "be\"ta";
    ReleaseVerifyError expired = of(Kind::Expired);
    expired.now_ms = 11;
    expired.expires_at_ms = 10;
    struct Case {
        ReleaseVerifyError error;
        std::string message, debug;
    } cases[] = {
        {ReleaseVerifyError::malformed("bad\nthing"), "malformed release: bad\nthing",
         R"(Malformed("bad\nthing"))"},
        {of(Kind::UnknownKey, "k9"), "unknown signing key id k9", R"(UnknownKey("k9"))"},
        {of(Kind::RevokedKey, "k1"), "revoked signing key id k1", R"(RevokedKey("k1"))"},
        {of(Kind::BadSignature), "signature did not verify", "BadSignature"},
        {channel, "channel be\"ta does not match pinned stable",
         R"(ChannelMismatch { pinned: "stable", got: "be\"ta" })"},
        {expired, "release metadata expired (11 > 10)", "Expired { now_ms: 11, expires_at_ms: 10 }"},
        {of(Kind::NoArtifactForPlatform, "p"), "no artifact for platform p",
         R"(NoArtifactForPlatform { platform: "p" })"},
    };
    // The message puts the text in raw, with a real newline or quote, while the debug form quotes
    // and escapes it. The inputs bad\nthing and be"ta would show the two being mixed up.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace vyn::update::verify_test
