// The seal push: which seals and enrollments one subnet's push carries, in
// what order, and which lines the receiver drops.
#include "vyn/net/sealmsg/seal_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::net::sealmsg {
namespace {

// The signature is left unset, which lets the payload test check that an absent one is not
// written. The minter decides which subnet the seal belongs to.
store::SealRecord make_seal(std::string token, std::string minter) {
    return {std::move(token), std::string(64, 'a'), std::move(minter), 1000, "totp", std::nullopt};
}

// Unlike a seal, an enrollment names its subnet in a field of its own, so no address has to be
// parsed to place it.
store::EnrollmentRecord make_enrollment(std::string node, std::string subnet) {
    return {"ab12", std::move(node), std::move(subnet), 2000, "fido2"};
}

TEST(SealPushPayload, SealsOfTheSubnetFirstThenItsEnrollments) {
    // S1 and S2 belong to s, the second with no node in its address. X1 names another subnet, X2
    // names none and X3 is no address at all; these three are left out without spoiling the push.
    const std::vector<store::SealRecord> seals = {make_seal("S1", "s:e1@n1"), make_seal("X1", "other:e1@n1"),
                                                  make_seal("X2", "e1@n1"), make_seal("X3", "not an address"),
                                                  make_seal("S2", "s:e2")};
    const std::vector<store::EnrollmentRecord> enrollments = {
        make_enrollment("n1", "s"), make_enrollment("n2", "other"), make_enrollment("n3", "s")};
    auto payload = seal_push_payload(seals, enrollments, "s");
    ASSERT_TRUE(payload.has_value());
    wire::NdjsonDecoder<SealWireRecord> decoder;
    const auto got = wire::ndjson_decode_batch(decoder, *payload);
    // Both kinds keep their list order: seals 0 and 4, then enrollments 0 and 2.
    const std::vector<SealWireRecord> expected = {
        Seal{seals[0]}, Seal{seals[4]}, SealEnrollment{enrollments[0]}, SealEnrollment{enrollments[2]}};
    EXPECT_EQ(got, expected);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // It pins kind before record on the wire.
    EXPECT_EQ(payload->rfind("{\"kind\":\"seal\",\"record\":{\"token\":\"S1\"", 0), 0u);
    EXPECT_EQ(payload->find("signature_hex"), std::string::npos);

    // The span from index 1 with length 3 is X1, X2 and X3. None belongs to s and there are no
    // enrollments, so there is no payload.
    EXPECT_FALSE(seal_push_payload(std::span(seals).subspan(1, 3), {}, "s").has_value());
    auto only_enrollment = seal_push_payload({}, enrollments, "other");
    ASSERT_TRUE(only_enrollment.has_value());
    EXPECT_EQ(only_enrollment->rfind("{\"kind\":\"seal_enrollment\"", 0), 0u);
}

TEST(SealWireRecord, DropsATagThatDoesNotMatchItsRecordAndReadsTheTagAnywhere) {
    const std::string enrollment =
        R"({"pubkey_hex":"ab","node":"n","subnet":"s","enrolled_at":1,"backend_kind":"k"})";
    const std::string seal =
        R"({"token":"T","content_hash":"h","minter":"s:e@n","minted_at":1,"ceremony_kind":"fido2","signature_hex":"00"})";
    // Six lines go in and the second and the last come out. A dropped line does not stop the ones
    // behind it, and the second shows that the tag may follow its record. A tag in the wrong case
    // or a repeated key costs the whole line.
    const std::string stream = "{\"kind\":\"seal\",\"record\":" + enrollment + "}\n" +  // dropped
                               "{\"record\":" + seal + ",\"kind\":\"seal\"}\n" +
                               "{\"kind\":\"seal_enrollment\",\"record\":" + seal + "}\n" +  // dropped
                               "{\"kind\":\"seal\",\"record\":" + seal + ",\"record\":" + seal +
                               "}\n" +                                            // dropped
                               "{\"kind\":\"Seal\",\"record\":" + seal + "}\n" +  // dropped
                               "{\"kind\":\"seal_enrollment\",\"record\":" + enrollment + "}\n";
    wire::NdjsonDecoder<SealWireRecord> decoder;
    const auto got = wire::ndjson_decode_batch(decoder, stream);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<Seal>(got[0]));
    // A signature that is present survives the reading, where the payload test covers an absent
    // one.
    EXPECT_EQ(std::get<Seal>(got[0]).record.signature_hex, "00");
    ASSERT_TRUE(std::holds_alternative<SealEnrollment>(got[1]));
    EXPECT_EQ(std::get<SealEnrollment>(got[1]).record.node, "n");
}

}  // namespace
}  // namespace vyn::net::sealmsg
