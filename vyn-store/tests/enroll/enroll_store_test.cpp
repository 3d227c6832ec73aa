// The enrollment store: the add rules in their order, the merge of records
// from peers, the file (lenient to read, never overwritten when damaged, safe
// between processes) and the RSA signature check against keys made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "../store_test_support.hpp"
#include "vyn/store/enroll/enroll_store.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

// The key and backend are fixed, so two records for the same pair differ only in the time: that is
// what separates Identical from Conflict below.
EnrollmentRecord enrollment(std::string node, std::string subnet, std::uint64_t at = 5) {
    return EnrollmentRecord{"ab01", std::move(node), std::move(subnet), at, std::string(enroll_backend_hello_rs256)};
}

// An enrollment is identified by its node and subnet together. The first half feeds one bad
// argument set at a time to an empty store, and the second half shows what a store with records
// accepts and refuses.
TEST(EnrollAdd, ChecksInOrderAndRefusesASecondEnrollmentOfAPair) {
    struct Case {
        std::string pubkey, node, subnet;
        EnrollError::Kind kind;
        std::string text;
    };
    // The node cases miss the rule by one step each: seven characters, nine characters, and eight
    // with a capital A. Capitals are refused in the pubkey too, and so is a 0x prefix, because x
    // is not a hex digit.
    const Case cases[] = {
        {"ab", "1234567", "lab", EnrollError::Kind::NodeHalfMalformed,
         "the node half must be the node-key short hex (8 lowercase hex chars), got '1234567'"},
        {"ab", "123456789", "lab", EnrollError::Kind::NodeHalfMalformed,
         "the node half must be the node-key short hex (8 lowercase hex chars), got '123456789'"},
        {"ab", "1234567A", "lab", EnrollError::Kind::NodeHalfMalformed,
         "the node half must be the node-key short hex (8 lowercase hex chars), got '1234567A'"},
        // Both faults: the node half is reported.
        {"ab", "bad", "", EnrollError::Kind::NodeHalfMalformed,
         "the node half must be the node-key short hex (8 lowercase hex chars), got 'bad'"},
        {"ab", "12345678", "", EnrollError::Kind::NoSubnet, "refusing an enrollment scoped to no subnet"},
        {"", "12345678", "lab", EnrollError::Kind::PubkeyMalformed, "the pubkey must be non-empty lowercase hex"},
        {"AB", "12345678", "lab", EnrollError::Kind::PubkeyMalformed, "the pubkey must be non-empty lowercase hex"},
        {"0xab", "12345678", "lab", EnrollError::Kind::PubkeyMalformed, "the pubkey must be non-empty lowercase hex"},
    };
    // Each case gets its own store, so the final emptiness check proves that this refusal, and not
    // an earlier one, left nothing behind.
    for (const auto& c : cases) {
        EnrollStore store;
        auto added = enroll_add(store, c.pubkey, c.node, c.subnet, enroll_backend_hello_rs256, 1);
        ASSERT_FALSE(added) << c.node;
        EXPECT_EQ(added.error().kind, c.kind) << c.node;
        EXPECT_EQ(added.error().text(), c.text);
        EXPECT_TRUE(store.records.empty());
    }

    EnrollStore store;
    // An odd-length key is taken here; it fails when a seal is verified.
    auto first = enroll_add(store, "abc", "12345678", "a", "hello-kcm-rs256", 9);
    ASSERT_TRUE(first);
    // The time passed in, 9, is stored as given.
    EXPECT_EQ(*first, (EnrollmentRecord{"abc", "12345678", "a", 9, "hello-kcm-rs256"}));
    ASSERT_TRUE(enroll_add(store, "def", "12345678", "b", "hello-kcm-rs256", 10));  // another subnet
    // Same node and subnet as the first record, with a later time of 11. The add is refused even
    // though the pubkey is the same, so repeating an enrollment is an error here, unlike
    // enroll_store_insert, which reports an equal record as Identical.
    auto again = enroll_add(store, "abc", "12345678", "a", "hello-kcm-rs256", 11);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "this node x subnet is already enrolled (pubkey abc); records are immutable in v1 — re-enrollment or "
              "revocation needs an operator ruling");
    // Only the records for subnets a and b are held; the refused third call added none.
    EXPECT_EQ(store.records.size(), 2u);
}

// Merging never replaces a record. An equal one is reported as Identical, one that differs in any
// way for the same pair is a Conflict, and in both cases the stored record stays as it was.
TEST(EnrollInsert, TheFirstRecordOfAPairStays) {
    EnrollStore store;
    EXPECT_EQ(enroll_store_insert(store, enrollment("12345678", "lab")), EnrollInsertOutcome::Inserted);
    EXPECT_EQ(enroll_store_insert(store, enrollment("12345678", "lab")), EnrollInsertOutcome::Identical);
    EXPECT_EQ(enroll_store_insert(store, enrollment("12345678", "lab", 6)), EnrollInsertOutcome::Conflict);
    EXPECT_EQ(enroll_store_insert(store, enrollment("12345678", "other")), EnrollInsertOutcome::Inserted);
    ASSERT_EQ(store.records.size(), 2u);
    // The conflicting record carried time 6; the stored 5 shows that it was dropped.
    EXPECT_EQ(store.records[0].enrolled_at, 5u);
    // The result points into the store's own vector, so the addresses can be compared here because
    // nothing is inserted in between. An insertion may move the records and leave such a pointer
    // dangling. The subnet is matched with case, so LAB finds nothing.
    EXPECT_EQ(enroll_find(store, "12345678", "other"), &store.records[1]);
    EXPECT_EQ(enroll_find(store, "12345678", "LAB"), nullptr);
}

TEST(EnrollStoreFile, ReadsLenientlyWritesExactlyAndNeverOverwritesADamagedFile) {
    TempDir home;
    const Path file = home / "identity" / "trust" / "enrollments.json";
    // Neither the file nor its parent directories exist yet. Loading gives an empty store, and the
    // save below has to create identity/trust itself.
    EXPECT_TRUE(enroll_store_load_from(file).records.empty());  // missing

    EnrollStore store;
    enroll_store_insert(store, enrollment("12345678", "lab"));
    ASSERT_TRUE(enroll_store_save_to(store, file));
    // The whole text is compared, so key order, the two-space indent and the lack of a final
    // newline are all part of the format.
    EXPECT_EQ(slurp(file),
              "{\n  \"records\": [\n    {\n      \"pubkey_hex\": \"ab01\",\n      \"node\": \"12345678\",\n"
              "      \"subnet\": \"lab\",\n      \"enrolled_at\": 5,\n      \"backend_kind\": \"hello-kcm-rs256\"\n"
              "    }\n  ]\n}");
    // The mask 0777 drops the file type bits from st_mode, leaving the permissions: read and write
    // for the owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(enroll_store_load_from(file), store);

    // The three kinds of damage are text that is not JSON, a record lacking a required key, and a
    // record naming one key twice. The last two are valid enough for many parsers, so the reader
    // has to check for them itself.
    const std::string damaged[] = {
        "not json",
        R"({"records":[{"pubkey_hex":"ab","node":"12345678","subnet":"lab","enrolled_at":1}]})",  // no backend_kind
        R"({"records":[{"pubkey_hex":"ab","pubkey_hex":"cd","node":"12345678","subnet":"lab","enrolled_at":1,"backend_kind":"k"}]})",
    };
    // Loading turns damage into an empty store, which looks just like a missing file. If saving
    // trusted that result, the next write would wipe records that could still be recovered by
    // hand, so both write paths must refuse.
    for (const auto& text : damaged) {
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_TRUE(enroll_store_load_from(file).records.empty()) << text;
        auto saved = enroll_store_save_to(store, file);
        ASSERT_FALSE(saved) << text;
        // The error has to name the file, since the operator is the one who must repair it.
        EXPECT_NE(saved.error().text().find(file.string()), std::string::npos) << saved.error().text();
        bool ran = false;
        // The callback sets the flag and returns true in one expression, so had it run, the update
        // would have asked for a write. The flag staying false shows that the refusal comes before
        // the callback.
        EXPECT_FALSE(enroll_store_update_at(file, [&](EnrollStore&) { return ran = true; }));
        EXPECT_FALSE(ran);
        EXPECT_EQ(slurp(file), text);
    }
    // Unknown keys are ignored.
    std::ofstream(file, std::ios::trunc)
        << R"({"records":[{"pubkey_hex":"ab01","node":"12345678","subnet":"lab","enrolled_at":5,"backend_kind":"hello-kcm-rs256","x":1}]})";
    EXPECT_EQ(enroll_store_load_from(file), store);
}

// Several processes run the read, change and write cycle on one file, starting from no file at
// all. Without a lock held over the whole cycle, two of them could load the same records and the
// later write would drop the other's addition.
TEST(EnrollStoreFile, ProcessesEnrollingAtOnceLoseNoRecord) {
    TempDir home;
    const Path file = home / "trust" / "enrollments.json";
    constexpr int processes = 6, each = 6;
    testing::expect_children_succeed(testing::fork_children(processes, [&](int p) {
        for (int i = 0; i < each; ++i) {
            bool added = false;
            auto done = enroll_store_update_at(file, [&](EnrollStore& s) {
                // Child 3 uses node 00000003 with subnets s0 to s5, so no two adds share a pair
                // and none may be refused as a duplicate. The shared pubkey does not matter, as it
                // is not part of the pair.
                added = enroll_add(s, "ab", fmt::format("{:08x}", p), fmt::format("s{}", i), "k", 1).has_value();
                return added;
            });
            // Both results are needed: one tells whether the update as a whole succeeded, the
            // other whether the add inside it was accepted.
            if (!done || !added) return false;
        }
        return true;
    }));
    // Six processes with six records each must leave 36; a smaller number means that one write
    // overwrote another.
    EXPECT_EQ(enroll_store_load_from(file).records.size(), static_cast<std::size_t>(processes * each));
}

// ---- Signatures ----

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned because a plain char of 0x80 or more may be negative, and
    // shifting it would give a negative index into the digits. For 0x7a the two indexes are 7 and
    // 10, giving "7a".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A fresh 2048-bit key pair for each object, freed by the pointer's deleter. Generation can fail
// and leave the pointer null, so tests assert on key before calling the methods, which do not
// check it.
struct RsaKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), &EVP_PKEY_free};
    std::string spki_hex() const {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_PUBKEY allocates the buffer itself. The bytes are copied out
        // and the buffer is then released with OPENSSL_free, the counterpart of that allocation.
        const int len = i2d_PUBKEY(key.get(), &der);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        return to_hex(bytes);
    }
    // Signs with SHA-256 and the default RSA padding, PKCS#1 v1.5, which is the scheme called
    // RS256.
    std::string sign_hex(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
        // The first signing call has a null output and only reports how much room is needed. The
        // second writes the signature and sets len to the length really used, hence the resize
        // after it.
        std::size_t len = 0;
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        std::string sig(len, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        sig.resize(len);
        return to_hex(sig);
    }
};

TEST(EnrollVerify, AcceptsOnlyTheEnrolledKeysSignatureOfTheMessage) {
    const RsaKey key;
    ASSERT_TRUE(key.key);
    const std::string message = "vyn-seal-sign-v01\nhash\nlab:alice@node\n7\n";
    const std::string pub = key.spki_hex(), sig = key.sign_hex(message);
    // The one accepted combination. The checks below change the message, the signature or the key
    // in turn, so each failure has a single cause.
    EXPECT_TRUE(enroll_verify_signature("hello-kcm-rs256", pub, message, sig));

    auto text_of = [](const std::expected<void, EnrollVerifyError>& r) { return r ? "verified" : r.error().text(); };
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", pub, message + "x", sig)),
              "the signature does not verify");
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", pub, message, key.sign_hex("other"))),
              "the signature does not verify");
    // A well-formed key that did not sign gives the same text as a wrong signature. The
    // "unverifiable key material" errors are kept for input that cannot be decoded or parsed.
    const RsaKey other;
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", other.spki_hex(), message, sig)),
              "the signature does not verify");
    // The backend is looked at before the key or the signature.
    EXPECT_EQ(text_of(enroll_verify_signature("tpm-es256", "zz", message, "q")),
              "no verifier for backend kind 'tpm-es256' — a newer vyn knows this backend");
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", pub + "a", message, sig)),
              "unverifiable key material: odd-length hex");
    // Dropping one digit leaves the signature with an odd number of them. A signature that is not
    // hex is reported under the same heading as a bad key.
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", pub, message, sig.substr(1))),
              "unverifiable key material: odd-length hex");
    // The hex value in the message is the first offending character: z is 0x7a in ASCII.
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", "zz" + pub, message, sig)),
              "unverifiable key material: non-hex byte 0x7a");
    // 30 00 is an empty DER sequence: it decodes as an element but holds no key. The next check
    // appends one zero byte to a good key, which must not be ignored as trailing data. Only the
    // start of the text is compared, so the reason in brackets is left open.
    EXPECT_TRUE(text_of(enroll_verify_signature("hello-kcm-rs256", "3000", message, sig))
                    .starts_with("unverifiable key material: not a DER SubjectPublicKeyInfo ("));
    EXPECT_TRUE(text_of(enroll_verify_signature("hello-kcm-rs256", pub + "00", message, sig))
                    .starts_with("unverifiable key material: not a DER SubjectPublicKeyInfo ("));
}

TEST(EnrollVerify, RefusesAKeyThatIsNotRsa) {
    // An Ed25519 key is encoded in the same outer structure as an RSA key, so this input is well
    // formed and has to be turned away by its algorithm. The one-byte signature is valid hex, so
    // it cannot be the cause of the error.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           &EVP_PKEY_free);
    ASSERT_TRUE(ed);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(ed.get(), &der);
    const std::string hex = to_hex(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    auto r = enroll_verify_signature("hello-kcm-rs256", hex, "m", "00");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unverifiable key material: not a DER SubjectPublicKeyInfo (the key is not an RSA key)");
}

// DER pieces, to build keys that no library would write.
std::string der(std::uint8_t tag, const std::string& body) {
    std::string out(1, static_cast<char>(tag));
    // DER lengths below 128 take one byte. Longer ones take a byte of 0x80 plus the number of
    // length bytes, then the length itself, highest byte first. A body of 300 bytes gets 82 01 2c.
    if (body.size() < 128) {
        out += static_cast<char>(body.size());
    } else {
        std::string len;
        // Takes the lowest byte first and inserts it in front, which yields the big-endian order
        // without leading zeros that DER demands.
        for (std::size_t n = body.size(); n != 0; n >>= 8)
            len.insert(len.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + body;
}
std::string from_hex(std::string_view hex) {
    // The value() call throws on text that is not hex, so a mistyped constant stops the test
    // instead of yielding an empty key.
    return enroll_hex_decode(hex).value();
}
const std::string rsa_oid = der(0x06, from_hex("2a864886f70d010101"));
// An element with an empty body, so its bytes are 05 00.
const std::string der_null = der(0x05, "");

// A SubjectPublicKeyInfo around an RSAPublicKey, with the given algorithm
// identifier contents and the bit string's unused-bits byte.
std::string spki(const std::string& algorithm, const std::string& rsa_public_key, char unused_bits = 0) {
    // The outer sequence holds the algorithm sequence and then a bit string. The first content
    // byte of a bit string is the number of unused bits in its last byte, which must be 0 for a
    // key made of whole bytes.
    return der(0x30, der(0x30, algorithm) + der(0x03, std::string(1, unused_bits) + rsa_public_key));
}
std::string rsa_public_key(const std::string& n, const std::string& e) {
    // INTEGERs are signed: a leading byte with its top bit set needs a zero before it.
    auto integer = [](const std::string& magnitude) {
        // A modulus starting with 0xc1 has its top bit set and would read as negative, so it gets
        // the extra zero; a number starting with 0x01 must not have one, since DER refuses
        // needless padding.
        return der(0x02, (static_cast<unsigned char>(magnitude[0]) & 0x80) ? '\0' + magnitude : magnitude);
    };
    return der(0x30, integer(n) + integer(e));
}

// Builds key encodings piece by piece and checks the exact reason given for each. Many of these
// keys could not verify the signature anyway, so a bare failure would not show that the parser
// noticed the defect.
TEST(EnrollVerify, ReadsTheKeyAsDerAndRefusesWhatIsNotOne) {
    const RsaKey key;
    ASSERT_TRUE(key.key);
    unsigned char* raw = nullptr;
    // i2d_PublicKey gives the bare RSA key, without the algorithm wrapper that i2d_PUBKEY adds.
    // The wrapper is then put on by the helpers above.
    const int len = i2d_PublicKey(key.key.get(), &raw);
    ASSERT_GT(len, 0);
    const std::string pkcs1(reinterpret_cast<char*>(raw), static_cast<std::size_t>(len));
    OPENSSL_free(raw);
    const std::string message = "vyn-seal-sign-v01\nhash\nlab:alice@node\n7\n";
    const std::string sig = key.sign_hex(message);
    // Shows that the helpers reproduce OpenSSL's own encoding byte for byte. Without this, a
    // mistake in a helper could make the cases below fail for the wrong reason.
    ASSERT_EQ(to_hex(spki(rsa_oid + der_null, pkcs1)), key.spki_hex());

    const std::string big_n = "\xc1" + std::string(2048, '\x5a') + "\x01";        // 16,392 bits
    const std::string n_4096 = "\xc1" + std::string(510, '\x5a') + "\x01";        // 4,096 bits
    const std::string e_65 = "\x01" + std::string(8, '\0') + "\x01";            // 65 bits
    struct Case {
        const char* name;
        std::string key_der;
        std::string text;  // empty: the signature verifies
    };
    // Message and signature are the same throughout; only the key encoding varies. Leaving the
    // parameters out is tolerated, while any parameter other than NULL is refused. The case with
    // bytes after the bit string is assembled by hand because spki has no place to add them.
    const Case cases[] = {
        {"the algorithm's parameters left out", spki(rsa_oid, pkcs1), ""},
        {"parameters that are not NULL", spki(rsa_oid + der(0x04, ""), pkcs1),
         "not a DER SubjectPublicKeyInfo (malformed RSA algorithm parameters)"},
        {"RSA-PSS is another kind of key", spki(der(0x06, from_hex("2a864886f70d01010a")), pkcs1),
         "not a DER SubjectPublicKeyInfo (the key is not an RSA key)"},
        {"unused bits in the bit string", spki(rsa_oid + der_null, pkcs1, 1),
         "not a DER SubjectPublicKeyInfo (malformed RSA public key)"},
        {"bytes after the RSA key inside the bit string", spki(rsa_oid + der_null, pkcs1 + der_null),
         "not a DER SubjectPublicKeyInfo (malformed RSA public key)"},
        {"bytes after the bit string", der(0x30, der(0x30, rsa_oid + der_null) + der(0x03, '\0' + pkcs1) + der_null),
         "not a DER SubjectPublicKeyInfo (malformed DER)"},
        {"a modulus with a needless zero in front",
         spki(rsa_oid + der_null, der(0x30, der(0x02, std::string(1, '\0') + "\x41" + std::string(255, '\x5a')) +
                                                 der(0x02, "\x01\x00\x01"))),
         "not a DER SubjectPublicKeyInfo (malformed RSA public key)"},
        {"a bare RSAPublicKey", pkcs1, "not a DER SubjectPublicKeyInfo (malformed DER)"},
        {"a modulus past the bound", spki(rsa_oid + der_null, rsa_public_key(big_n, "\x01\x00\x01")),
         "not a DER SubjectPublicKeyInfo (the RSA modulus is longer than 16384 bits)"},
        {"a long exponent with a large modulus", spki(rsa_oid + der_null, rsa_public_key(n_4096, e_65)),
         "not a DER SubjectPublicKeyInfo (the RSA exponent of a key over 3072 bits is longer than 64 bits)"},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures inside the loop, including those of the fatal assertion
        // below, which would otherwise not say which key was being tried.
        SCOPED_TRACE(c.name);
        auto r = enroll_verify_signature("hello-kcm-rs256", to_hex(c.key_der), message, sig);
        if (c.text.empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "unverifiable key material: " + c.text);
        }
    }
}

// A 2048-bit modulus means a signature of exactly 256 bytes. The padded one has 257 and the empty
// one none, and both are refused although their hex is valid.
TEST(EnrollVerify, ASignatureIsExactlyAsLongAsTheModulus) {
    const RsaKey key;
    ASSERT_TRUE(key.key);
    const std::string message = "m";
    // The same number with a zero byte in front is not the signature: a
    // verifier that reads it as a number would take it.
    const std::string pub = key.spki_hex();
    const std::string good = key.sign_hex(message);
    EXPECT_TRUE(enroll_verify_signature("hello-kcm-rs256", pub, message, good));
    auto r = enroll_verify_signature("hello-kcm-rs256", pub, message, "00" + good);
    ASSERT_FALSE(r);
    // The kind matters: the key is fine here, so the wrong length must count as a bad signature
    // and not as bad key material.
    EXPECT_EQ(r.error().kind, EnrollVerifyError::Kind::BadSignature);
    EXPECT_FALSE(enroll_verify_signature("hello-kcm-rs256", pub, message, ""));
}

TEST(EnrollVerify, NoTruncationOrFlippedBitOfTheKeyVerifies) {
    const RsaKey key;
    ASSERT_TRUE(key.key);
    const std::string message = "m";
    const std::string sig = key.sign_hex(message);
    const std::string der_key = from_hex(key.spki_hex());
    // Tries every proper prefix, from the empty string up to all but the last byte. The full key
    // is left out because it would verify.
    for (std::size_t n = 0; n < der_key.size(); ++n)
        EXPECT_FALSE(enroll_verify_signature("hello-kcm-rs256", to_hex(der_key.substr(0, n)), message, sig)) << n;
    for (std::size_t i = 0; i < der_key.size(); ++i) {
        // Flips the lowest and the highest bit of each byte in turn, on a fresh copy each time so
        // that exactly one bit is wrong. This reaches tags, lengths, the algorithm identifier and
        // the key numbers alike.
        for (unsigned char flip : {0x01, 0x80}) {
            std::string bad = der_key;
            bad[i] = static_cast<char>(bad[i] ^ flip);
            // The unary plus promotes flip to int, so a failure prints a number such as 128
            // instead of a raw character.
            EXPECT_FALSE(enroll_verify_signature("hello-kcm-rs256", to_hex(bad), message, sig)) << i << "^" << +flip;
        }
    }
}

}  // namespace
}  // namespace vyn::store
