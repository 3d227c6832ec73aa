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

EnrollmentRecord enrollment(std::string node, std::string subnet, std::uint64_t at = 5) {
    return EnrollmentRecord{"ab01", std::move(node), std::move(subnet), at, std::string(enroll_backend_hello_rs256)};
}

TEST(EnrollAdd, ChecksInOrderAndRefusesASecondEnrollmentOfAPair) {
    struct Case {
        std::string pubkey, node, subnet;
        EnrollError::Kind kind;
        std::string text;
    };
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
    EXPECT_EQ(*first, (EnrollmentRecord{"abc", "12345678", "a", 9, "hello-kcm-rs256"}));
    ASSERT_TRUE(enroll_add(store, "def", "12345678", "b", "hello-kcm-rs256", 10));  // another subnet
    auto again = enroll_add(store, "abc", "12345678", "a", "hello-kcm-rs256", 11);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "this node x subnet is already enrolled (pubkey abc); records are immutable in v1 — re-enrollment or "
              "revocation needs an operator ruling");
    EXPECT_EQ(store.records.size(), 2u);
}

TEST(EnrollInsert, TheFirstRecordOfAPairStays) {
    EnrollStore store;
    EXPECT_EQ(enroll_store_insert(store, enrollment("12345678", "lab")), EnrollInsertOutcome::Inserted);
    EXPECT_EQ(enroll_store_insert(store, enrollment("12345678", "lab")), EnrollInsertOutcome::Identical);
    EXPECT_EQ(enroll_store_insert(store, enrollment("12345678", "lab", 6)), EnrollInsertOutcome::Conflict);
    EXPECT_EQ(enroll_store_insert(store, enrollment("12345678", "other")), EnrollInsertOutcome::Inserted);
    ASSERT_EQ(store.records.size(), 2u);
    EXPECT_EQ(store.records[0].enrolled_at, 5u);
    EXPECT_EQ(enroll_find(store, "12345678", "other"), &store.records[1]);
    EXPECT_EQ(enroll_find(store, "12345678", "LAB"), nullptr);
}

TEST(EnrollStoreFile, ReadsLenientlyWritesExactlyAndNeverOverwritesADamagedFile) {
    TempDir home;
    const Path file = home / "identity" / "trust" / "enrollments.json";
    EXPECT_TRUE(enroll_store_load_from(file).records.empty());  // missing

    EnrollStore store;
    enroll_store_insert(store, enrollment("12345678", "lab"));
    ASSERT_TRUE(enroll_store_save_to(store, file));
    EXPECT_EQ(slurp(file),
              "{\n  \"records\": [\n    {\n      \"pubkey_hex\": \"ab01\",\n      \"node\": \"12345678\",\n"
              "      \"subnet\": \"lab\",\n      \"enrolled_at\": 5,\n      \"backend_kind\": \"hello-kcm-rs256\"\n"
              "    }\n  ]\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(enroll_store_load_from(file), store);

    const std::string damaged[] = {
        "not json",
        R"({"records":[{"pubkey_hex":"ab","node":"12345678","subnet":"lab","enrolled_at":1}]})",  // no backend_kind
        R"({"records":[{"pubkey_hex":"ab","pubkey_hex":"cd","node":"12345678","subnet":"lab","enrolled_at":1,"backend_kind":"k"}]})",
    };
    for (const auto& text : damaged) {
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_TRUE(enroll_store_load_from(file).records.empty()) << text;
        auto saved = enroll_store_save_to(store, file);
        ASSERT_FALSE(saved) << text;
        EXPECT_NE(saved.error().text().find(file.string()), std::string::npos) << saved.error().text();
        bool ran = false;
        EXPECT_FALSE(enroll_store_update_at(file, [&](EnrollStore&) { return ran = true; }));
        EXPECT_FALSE(ran);
        EXPECT_EQ(slurp(file), text);
    }
    // Unknown keys are ignored.
    std::ofstream(file, std::ios::trunc)
        << R"({"records":[{"pubkey_hex":"ab01","node":"12345678","subnet":"lab","enrolled_at":5,"backend_kind":"hello-kcm-rs256","x":1}]})";
    EXPECT_EQ(enroll_store_load_from(file), store);
}

TEST(EnrollStoreFile, ProcessesEnrollingAtOnceLoseNoRecord) {
    TempDir home;
    const Path file = home / "trust" / "enrollments.json";
    constexpr int processes = 6, each = 6;
    testing::expect_children_succeed(testing::fork_children(processes, [&](int p) {
        for (int i = 0; i < each; ++i) {
            bool added = false;
            auto done = enroll_store_update_at(file, [&](EnrollStore& s) {
                added = enroll_add(s, "ab", fmt::format("{:08x}", p), fmt::format("s{}", i), "k", 1).has_value();
                return added;
            });
            if (!done || !added) return false;
        }
        return true;
    }));
    EXPECT_EQ(enroll_store_load_from(file).records.size(), static_cast<std::size_t>(processes * each));
}

// ---- Signatures ----

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct RsaKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), &EVP_PKEY_free};
    std::string spki_hex() const {
        unsigned char* der = nullptr;
        const int len = i2d_PUBKEY(key.get(), &der);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        return to_hex(bytes);
    }
    std::string sign_hex(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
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
    EXPECT_TRUE(enroll_verify_signature("hello-kcm-rs256", pub, message, sig));

    auto text_of = [](const std::expected<void, EnrollVerifyError>& r) { return r ? "verified" : r.error().text(); };
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", pub, message + "x", sig)),
              "the signature does not verify");
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", pub, message, key.sign_hex("other"))),
              "the signature does not verify");
    const RsaKey other;
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", other.spki_hex(), message, sig)),
              "the signature does not verify");
    // The backend is looked at before the key or the signature.
    EXPECT_EQ(text_of(enroll_verify_signature("tpm-es256", "zz", message, "q")),
              "no verifier for backend kind 'tpm-es256' — a newer vyn knows this backend");
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", pub + "a", message, sig)),
              "unverifiable key material: odd-length hex");
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", pub, message, sig.substr(1))),
              "unverifiable key material: odd-length hex");
    EXPECT_EQ(text_of(enroll_verify_signature("hello-kcm-rs256", "zz" + pub, message, sig)),
              "unverifiable key material: invalid hex digit at offset 0");
    EXPECT_TRUE(text_of(enroll_verify_signature("hello-kcm-rs256", "3000", message, sig))
                    .starts_with("unverifiable key material: not a DER SubjectPublicKeyInfo ("));
    EXPECT_TRUE(text_of(enroll_verify_signature("hello-kcm-rs256", pub + "00", message, sig))
                    .starts_with("unverifiable key material: not a DER SubjectPublicKeyInfo ("));
}

TEST(EnrollVerify, RefusesAKeyThatIsNotRsa) {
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

}  // namespace
}  // namespace vyn::store
