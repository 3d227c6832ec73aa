// Seal describe and verify over stores built here: token form and lookup, the
// hash comparison with its trim fallback, the signature check of a "fido2"
// seal against an RSA key made in the test, and the two renderings.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <random>

#include "vyn/cli/api/seal.hpp"
#include "vyn/cli/authseam/authenticator.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/proto/hex.hpp"

namespace vyn::cli::api::seal_read_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An RSA key of the kind a Windows peer enrolls: its SubjectPublicKeyInfo as
// hex, and PKCS#1 v1.5 signatures over SHA-256.
struct TestRsaKey {
    // The deleter frees the key along with the struct. A 2048-bit modulus makes signatures of 256
    // bytes, hence the 512 hex digits expected further down.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), &EVP_PKEY_free};
    std::string spki_hex() const {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_PUBKEY allocates the buffer itself. The bytes are copied into
        // a string before OPENSSL_free releases it.
        const int len = i2d_PUBKEY(key.get(), &der);
        std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        return proto::hex_encode(bytes);
    }
    std::string sign_hex(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // No key context is asked for, so the padding stays at OpenSSL's default for RSA, PKCS#1
        // v1.5.
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
        std::size_t len = 0;
        // With no output buffer this call only reports how much room a signature may need. The
        // second call writes it and sets len to the length used, which is why the string is
        // resized afterwards.
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        std::string sig(len, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        sig.resize(len);
        return proto::hex_encode(sig);
    }
};

// Two 64-digit node keys that share "abcdef" and part at the seventh digit. Eight digits pick out
// one of them, six fit both.
const std::string node_a = "abcdef01" + std::string(56, '1');
const std::string node_b = "abcdef99" + std::string(56, '2');

// Builds a record without a signature. Its mint time of 0 is what shows as 1970-01-01 00:00 in the
// expected texts, and the hash covers the content exactly as given, untrimmed.
store::SealRecord record_of(std::string token, std::string_view content, std::string kind = "totp") {
    store::SealRecord r;
    r.token = std::move(token);
    r.content_hash = store::seal_content_hash(content);
    r.minter = "lab:alice@abcdef01";
    r.minted_at = 0;
    r.ceremony_kind = std::move(kind);
    return r;
}

class SealRead : public ::testing::Test {
  protected:
    // GoogleTest constructs the fixture before it calls SetUp, so tz_ has already put TZ in place
    // when tzset reads it. The expected times with "UTC" depend on this order.
    void SetUp() override { ::tzset(); }  // the zone is read once otherwise
    test_support::ScopedEnv tz_{"TZ", "UTC"};
    // Each test gets a new fixture object, so both stores start out empty every time.
    store::SealStore seals_;
    store::EnrollStore enrollments_;
};

TEST_F(SealRead, OnlyTheTokenFormIsLookedUp) {
    seals_.records.push_back(record_of("k3m9x2pq", "x"));
    // The bad tokens are one of 7 characters, one of 11, one in upper case, and then one for each
    // of 0, 1, i, l, o and u, which the alphabet leaves out.
    for (const std::string bad : {"k3m9x2p", "k3m9x2pq7dz", "K3M9X2PQ", "k3m9x2p0", "k3m9x2p1", "k3m9x2pi",
                                  "k3m9x2pl", "k3m9x2po", "k3m9x2pu"})
        EXPECT_EQ(
            seal_token_lookup(seals_, bad).error(),
            "SEAL_BAD_TOKEN:" + bad + ": not a seal token (8-10 chars of 23456789abcdefghjkmnpqrstvwxyz)");
    // Well formed with ten characters, and it begins with a stored token, yet it is unknown: the
    // lookup wants the whole token, not a prefix.
    EXPECT_EQ(seal_token_lookup(seals_, "k3m9x2pq7d").error(),
              "SEAL_UNKNOWN_TOKEN:k3m9x2pq7d: no seal record on this node");
    EXPECT_EQ(seal_token_lookup(seals_, "k3m9x2pq")->token, "k3m9x2pq");
}

TEST_F(SealRead, VerifyBindsTheContentOrItsTrimAndReportsTheUntrimmedHash) {
    seals_.records.push_back(record_of("k3m9x2pq", "ship it"));
    // echo's line feed, and white space at both ends, still bind.
    for (const std::string bound : {"ship it", "ship it\n", "\t ship it \r\n"}) {
        auto got = seal_verify_content(seals_, enrollments_, "k3m9x2pq", bound);
        EXPECT_EQ(got, (VerbOutcome{
                           "SEAL_BOUND:k3m9x2pq\nminter: lab:alice@abcdef01\nminted_at: 1970-01-01 00:00 UTC",
                           0, ""}))
            << bound;
    }
    // Not valid UTF-8: only ASCII white space comes off.
    seals_.records.push_back(record_of("k3m9x2pr",
                                       "\xff"
                                       "bytes"));
    // The newlines and the space come off while the 0xff byte stays, which leaves the sealed
    // bytes. The literal is split after \xff because the hex escape would otherwise take the "b"
    // of "bytes" as one more digit.
    EXPECT_EQ(seal_verify_content(seals_, enrollments_, "k3m9x2pr",
                                  "\n\xff"
                                  "bytes \n")
                  .exit_code,
              0);

    // The exclamation mark makes both the text and its trim differ from what was sealed. The
    // message must then give the hash with the newline included, so that it matches what the
    // caller actually sent.
    const std::string presented = "ship it!\n";
    auto got = seal_verify_content(seals_, enrollments_, "k3m9x2pq", presented);
    EXPECT_EQ(got.exit_code, 1);
    // A negative verdict is an answer and goes to stdout, though with exit code 1. Stderr is kept
    // for refusals, where no verdict was reached.
    EXPECT_EQ(got.stderr_text, "");
    EXPECT_EQ(got.stdout_text, "SEAL_NOT_BOUND:k3m9x2pq: sealed content_hash " +
                                   store::seal_content_hash("ship it") + ", presented " +
                                   store::seal_content_hash(presented) +
                                   "\nminter: lab:alice@abcdef01\nminted_at: 1970-01-01 00:00 UTC");
}

// The token here is malformed as well, so the outcome shows which check comes first. The advice
// repeats the token as it was given.
TEST_F(SealRead, EmptyContentIsRefusedBeforeTheToken) {
    EXPECT_EQ(
        seal_verify_content(seals_, enrollments_, "NOT A TOKEN", ""),
        (VerbOutcome{"", 1,
                     "SEAL_VERIFY_NO_CONTENT: seal verify takes the content on stdin; to read the record "
                     "without content, use: vyn api seal describe NOT A TOKEN"}));
    EXPECT_THAT(seal_verify_content(seals_, enrollments_, "NOT A TOKEN", "x").stderr_text,
                StartsWith("SEAL_BAD_TOKEN:"));
}

TEST_F(SealRead, AFido2SealVerifiesAgainstItsEnrolledKey) {
    const TestRsaKey key;
    const std::string content = "ship it";
    auto rec = record_of("k3m9x2pq", content, "fido2");
    // Set before signing, because the mint time is part of the signed payload; setting it
    // afterwards would spoil the signature.
    rec.minted_at = 1'700'000'000'000;
    rec.signature_hex =
        key.sign_hex(store::seal_signing_payload(rec.content_hash, rec.minter, rec.minted_at));
    seals_.records.push_back(rec);
    // The enrollment is found by node "abcdef01" and subnet "lab", the two parts that the minter
    // "lab:alice@abcdef01" names.
    enrollments_.records.push_back({key.spki_hex(), "abcdef01", "lab", 1, "hello-kcm-rs256"});

    // The added newline binds through the trim. The signature is not disturbed by it, since it
    // covers the record's stored hash and not the bytes presented.
    auto good = seal_verify_content(seals_, enrollments_, "k3m9x2pq", content + "\n");
    EXPECT_EQ(good.exit_code, 0);
    EXPECT_THAT(good.stdout_text, StartsWith("SEAL_BOUND:k3m9x2pq\nminter: lab:alice@abcdef01\nminted_at: "));
    EXPECT_THAT(good.stdout_text, HasSubstr("\nsignature: present (512 hex chars)"));

    // The record's fields are what is signed: a changed mint time breaks it.
    auto tampered = rec;
    // Its own token lets the changed record sit beside the good one. Its content hash still fits,
    // so the signature is the only thing left that can fail.
    tampered.token = "k3m9x2pr";
    tampered.minted_at += 1;
    seals_.records.push_back(tampered);
    auto bad = seal_verify_content(seals_, enrollments_, "k3m9x2pr", content);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(
        bad.stdout_text,
        StartsWith("SEAL_NOT_BOUND:k3m9x2pr: the fido2 signature does not verify (the signature does not "
                   "verify)\nminter: "));

    // A backend this build has no verifier for is a refusal, not a verdict.
    store::EnrollStore other_backend;
    // Same key, node and subnet, and the record asked about is the good one. Only the backend kind
    // differs, so it alone explains the refusal.
    other_backend.records.push_back({key.spki_hex(), "abcdef01", "lab", 1, "x"});
    EXPECT_EQ(
        seal_verify_content(seals_, other_backend, "k3m9x2pq", content),
        (VerbOutcome{"", 1,
                     "SEAL_VERIFY_UNKNOWN_BACKEND:k3m9x2pq: no verifier for backend kind 'x' — a newer vyn "
                     "knows this backend"}));
}

TEST_F(SealRead, AFido2SealWithoutWhatItNeedsIsNamedForWhatIsMissing) {
    struct Case {
        const char* name;
        std::string minter;
        std::optional<std::string> signature;
        VerbOutcome want;
    };
    const std::string summary_tail = "\nminted_at: 1970-01-01 00:00 UTC";
    // A missing signature is a verdict on the record itself and goes to stdout with the summary.
    // The other two cases leave the signature unjudged for want of a key and go to stderr.
    const std::vector<Case> cases = {
        {"no signature",
         "lab:alice@abcdef01",
         std::nullopt,
         {"SEAL_NOT_BOUND:k3m9x2pq: a fido2 record with no signature cannot be verified\nminter: "
          "lab:alice@abcdef01" +
              summary_tail,
          1, ""}},
        {"no enrollment on this node",
         "lab:alice@abcdef01",
         "00ff",
         {"", 1,
          "SEAL_VERIFY_NO_ENROLLMENT:k3m9x2pq: no enrollment record for node abcdef01 x subnet 'lab' on this "
          "node's replicated store — the signature has no enrolled pubkey to verify against"}},
        {"a minter without a subnet",
         "alice@abcdef01",
         "00ff",
         {"", 1,
          "SEAL_VERIFY_NO_ENROLLMENT:k3m9x2pq: the record's minter does not parse to a (node, subnet) pair "
          "to look "
          "the enrollment up under"}},
    };
    // The fixture's enrollments_ stays empty throughout, so "00ff" is never checked as a
    // signature; it only has to be present to get past the first case.
    for (const auto& c : cases) {
        auto rec = record_of("k3m9x2pq", "x", "fido2");
        rec.minter = c.minter;
        rec.signature_hex = c.signature;
        store::SealStore seals{{rec}};
        EXPECT_EQ(seal_verify_content(seals, enrollments_, "k3m9x2pq", "x"), c.want) << c.name;
    }
}

TEST_F(SealRead, DescribeNamesTheMinterNodeOnlyByAUniquePrefix) {
    const DescribeLabels labels =
        seal_describe_labels({{node_a, "roster-a"}, {node_b, "roster-b"}}, {{node_a, "Lab Box"}});
    EXPECT_EQ(labels.at(node_a), "Lab Box");  // the registry's label is laid over the roster's
    EXPECT_EQ(render_minter("lab:alice@abcdef01", labels), "lab:alice@Lab Box (abcdef01…)");
    // Matching ignores case, but the prefix is shown as the record spells it.
    EXPECT_EQ(render_minter("lab:alice@ABCDEF99", labels), "lab:alice@roster-b (ABCDEF99…)");
    EXPECT_EQ(render_minter("lab:alice@abcdef", labels), "lab:alice@abcdef");  // two nodes start so
    EXPECT_EQ(render_minter("lab:alice@ffffffff", labels), "lab:alice@ffffffff");
    // Without an "@" there is no node part to look up, so the text is returned unchanged.
    EXPECT_EQ(render_minter("lab:alice", labels), "lab:alice");
    // The node is found but its label is blank. The ellipsis still marks the prefix as recognised,
    // and no empty name is put in front of it.
    EXPECT_EQ(render_minter("lab:alice@abcdef01", {{node_a, "  "}}), "lab:alice@abcdef01…");

    // "00ff" is no real signature, and describe still exits 0: it reports that one is present and
    // how long it is, without verifying it.
    auto rec = record_of("k3m9x2pq", "x");
    rec.signature_hex = "00ff";
    EXPECT_EQ(seal_describe_outcome(store::SealStore{{rec}}, "k3m9x2pq", labels),
              (VerbOutcome{"token: k3m9x2pq\ncontent_hash: " + rec.content_hash +
                               "\nminter: lab:alice@Lab Box (abcdef01…)\nminted_at: 1970-01-01 00:00 "
                               "UTC\nceremony_kind: totp\nsignature: present (4 hex chars)",
                           0, ""}));
    EXPECT_EQ(seal_describe_outcome(store::SealStore{}, "k3m9x2pq", labels),
              (VerbOutcome{"", 1, "SEAL_UNKNOWN_TOKEN:k3m9x2pq: no seal record on this node"}));
}

TEST_F(SealRead, AMintTimeBeyondAnyDateShowsAsItsNumber) {
    // 90,061 seconds are one day, one hour, one minute and one second, which gives 01:01 on the
    // second of January. The odd second is not shown.
    EXPECT_EQ(format_minted_at(90'061'000), "1970-01-02 01:01 UTC");
    // The largest 64-bit value cannot be turned into a calendar date, so its digits are printed
    // instead of a wrapped or failed conversion.
    EXPECT_EQ(format_minted_at(18'446'744'073'709'551'615ull), "18446744073709551615");
    EXPECT_EQ(seal_content_trim(" \t\n"), "");
}

// Records come from peers: any minter text, signature or content is read
// without harm. Random bytes never match a label unless they start with a
// key, the trim is always an inner slice, and a fido2 record with arbitrary
// fields is refused or not bound, never bound.
TEST_F(SealRead, HostileRecordFieldsAreReadWithoutHarm) {
    // A fixed seed gives the same byte sequences on every run, so a failure can be repeated.
    std::mt19937 rng(20261218);
    const auto random_text = [&rng](std::size_t max) {
        // The modulus is max + 1, so lengths run from 0 to max and empty texts are among the
        // inputs.
        std::string out(rng() % (max + 1), '\0');
        // Picks among eleven bytes: the two separators of a minter, two letters, three kinds of
        // white space, three bytes outside ASCII, and the NUL that the literal spells out at its
        // end.
        for (auto& c : out)
            c = static_cast<char>("@:ab \n\t\xff\xc3\xa9\x00"[rng() % 11]);
        return out;
    };
    const DescribeLabels labels{{node_a, "Lab"}};
    store::EnrollStore enrolled;
    // Gives the node and subnet of the well-formed minter an enrollment, so that those rounds get
    // past the lookup. Its key is just two bytes long, so no signature can verify against it.
    enrolled.records.push_back({"3082", "abcdef01", "lab", 1, "hello-kcm-rs256"});
    for (int i = 0; i < 2000; ++i) {
        const auto minter = random_text(24);
        const auto shown = render_minter(minter, labels);
        if (shown != minter) {
            EXPECT_NE(minter.find('@'), std::string::npos);
        }
        const auto content = random_text(16);
        const auto trimmed = seal_content_trim(content);
        // Fails if the trim alters or joins bytes instead of cutting at the ends. Content that is
        // all white space trims to nothing, which find reports at position 0.
        EXPECT_NE(content.find(trimmed), std::string::npos);
        auto rec = record_of("k3m9x2pq", content, "fido2");
        // Odd rounds carry a random minter. Even rounds carry one that parses and is enrolled, so
        // they can reach the key and the signature instead of stopping at the lookup.
        rec.minter = i % 2 ? minter : "lab:alice@abcdef01";
        rec.signature_hex = random_text(12);
        // Empty content would be refused before the record is read, so "x" takes its place.
        // Refusals and negative verdicts both exit with 1; a 0 would mean that a random record had
        // been accepted as bound.
        EXPECT_EQ(seal_verify_content(store::SealStore{{rec}}, enrolled, "k3m9x2pq",
                                      content.empty() ? "x" : content)
                      .exit_code,
                  1);
    }
}

}  // namespace
}  // namespace vyn::cli::api::seal_read_test
