// The seal and enrollment records as the seal feed carries them.
#include <gtest/gtest.h>

#include <string>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/seal/seal_record.hpp"

namespace vyn::store {
namespace {

// Checks the exact JSON of a seal, the forms accepted when reading one, and the error for each
// refused text.
TEST(SealRecordForm, ASealTravelsAsItIsStored) {
    SealRecord r{"2222222222", "h", "team:alice@n", 7, "totp", std::nullopt};
    EXPECT_EQ(
        seal_record_json(r).dump(),
        R"({"token":"2222222222","content_hash":"h","minter":"team:alice@n","minted_at":7,"ceremony_kind":"totp"})");
    EXPECT_EQ(read_seal_record(seal_record_json(r).dump()), r);
    // A null signature reads the same as an absent one, and an unknown key is ignored.
    EXPECT_EQ(
        read_seal_record(R"({"token":"2222222222","content_hash":"h","minter":"team:alice@n","minted_at":7,)"
                         R"("ceremony_kind":"totp","signature_hex":null,"extra":[1]})"),
        r);
    // Once set, the signature is written as the last key; while unset, the key is left out.
    r.signature_hex = "ab";
    EXPECT_EQ(
        seal_record_json(r).dump(),
        R"({"token":"2222222222","content_hash":"h","minter":"team:alice@n","minted_at":7,"ceremony_kind":"totp",)"
        R"("signature_hex":"ab"})");
    // The array form has no keys, so the values must come in the order of the fields.
    EXPECT_EQ(read_seal_record(R"(["2222222222","h","team:alice@n",7,"totp","ab"])"), r);

    // want is the full error text, so rewording a message breaks this test.
    const struct {
        const char* what;
        std::string text, want;
    } refused[] = {
        {"no minted_at", R"({"token":"t","content_hash":"h","minter":"m","ceremony_kind":"k"})",
         "struct SealRecord: missing field `minted_at`"},
        {"a repeated key", R"({"token":"t","token":"u"})", "struct SealRecord: duplicate key \"token\" in /"},
        {"seven values", R"(["t","h","m",1,"k",null,2])",
         "invalid length 7, expected struct SealRecord with 6 elements"},
        {"a number", "5", "invalid type: expected struct SealRecord"},
        {"a token as a number",
         R"({"token":1,"content_hash":"h","minter":"m","minted_at":1,"ceremony_kind":"k"})",
         "struct SealRecord: field `token`: expected a string"},
    };
    for (const auto& c : refused) {
        auto got = read_seal_record(c.text);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.want) << c.what;
    }
}

// Unlike a seal, an enrollment has no optional field: an enrolled_at of 0 is still written, and
// reading fails if any key is absent.
TEST(SealRecordForm, AnEnrollmentKeepsAllFiveKeys) {
    EnrollmentRecord e{"pk", "node1", "team", 0, "hello"};
    EXPECT_EQ(enrollment_record_json(e).dump(),
              R"({"pubkey_hex":"pk","node":"node1","subnet":"team","enrolled_at":0,"backend_kind":"hello"})");
    // Keys may come in any order, and the extra "x" is ignored.
    EXPECT_EQ(
        read_enrollment_record(R"({"backend_kind":"hello","enrolled_at":0,"subnet":"team","node":"node1",)"
                               R"("pubkey_hex":"pk","x":null})"),
        e);
    EXPECT_EQ(read_enrollment_record(R"(["pk","node1","team",0,"hello"])"), e);
    // In turn: a missing backend_kind, an array one value short, a negative time, and a repeated
    // key in an otherwise complete record.
    for (std::string_view bad :
         {R"({"pubkey_hex":"pk","node":"n","subnet":"s","enrolled_at":0})", R"(["pk","node1","team",0])",
          R"({"pubkey_hex":"pk","node":"n","subnet":"s",)"
          R"("enrolled_at":-1,"backend_kind":"b"})",
          R"({"pubkey_hex":"a","pubkey_hex":"b","node":"n","subnet":"s","enrolled_at":0,)"
          R"("backend_kind":"b"})"})
        EXPECT_FALSE(read_enrollment_record(bad)) << bad;
}

}  // namespace
}  // namespace vyn::store
