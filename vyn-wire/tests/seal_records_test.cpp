/*
 * Reads seal requests, replies and events from JSON and writes them back, comparing the exact
 * text. Each row goes through `expect_wire_table`, where an output of nullopt means that decoding
 * must fail. Together the rows fix which keys are required, which get a default, which are left
 * out when unset, and the order of keys on the wire. Rows share no state.
 */
#include <gtest/gtest.h>

#include "record_table.hpp"
#include "vyn/wire/seal_records.hpp"

namespace vyn::wire {
namespace {

using test_support::expect_wire_table;

TEST(SealRecords, Requests) {
    // An unknown key such as `note` does not make the record unreadable, but it is lost when
    // written back. A missing `subnet` does.
    expect_wire_table<SealCeremonyReq>({
        {R"({"endpoint":"e","subnet":"s","content_b64":"aGk="})",
         R"({"endpoint":"e","subnet":"s","content_b64":"aGk="})"},
        {R"({"endpoint":"e","subnet":"s","content_b64":"aGk=","destination":"d"})",
         R"({"endpoint":"e","subnet":"s","content_b64":"aGk=","destination":"d"})"},
        {R"({"endpoint":"e","subnet":"s","content_b64":"aGk=","note":"n"})",
         R"({"endpoint":"e","subnet":"s","content_b64":"aGk="})"},
        {R"({"endpoint":"e","content_b64":"aGk="})", std::nullopt},
    });
    // The backend kind has no default: a key without it is refused.
    expect_wire_table<SealEnrollReq>({
        {R"({"endpoint":"e","subnet":"s","pubkey_hex":"ab","backend_kind":"hello-kcm-rs256"})",
         R"({"endpoint":"e","subnet":"s","pubkey_hex":"ab","backend_kind":"hello-kcm-rs256"})"},
        {R"({"endpoint":"e","subnet":"s","pubkey_hex":"ab"})", std::nullopt},
    });
    // The ceremony id alone is enough. A null `code` reads as absent and so is not written, and
    // the id -3 is refused rather than wrapped to a large unsigned number.
    expect_wire_table<SealCeremonyCodeReq>({
        {R"({"ceremony_id":3})", R"({"ceremony_id":3})"},
        {R"({"ceremony_id":3,"code":"123456","enroll_pubkey_hex":"ab","enroll_backend_kind":"k"})",
         R"({"ceremony_id":3,"code":"123456","enroll_pubkey_hex":"ab","enroll_backend_kind":"k"})"},
        {R"({"ceremony_id":3,"signature_hex":"00ff","code":null})",
         R"({"ceremony_id":3,"signature_hex":"00ff"})"},
        {R"({"code":"123456"})", std::nullopt},
        {R"({"ceremony_id":-3})", std::nullopt},
    });
}

TEST(SealRecords, BrokerMessages) {
    // The two optional fields differ: a missing `detail` becomes "" and is written, while a
    // missing `token` stays out of the text.
    expect_wire_table<SealCeremonyReply>({
        {R"({"outcome":"refused"})", R"({"outcome":"refused","detail":""})"},
        {R"({"outcome":"admitted","detail":"seal t minted by m.","token":"t"})",
         R"({"outcome":"admitted","detail":"seal t minted by m.","token":"t"})"},
        {R"({"detail":"x"})", std::nullopt},
    });
    // False is the default of `offer_enroll` and is left out, so the first row comes back shorter
    // than it went in. The row with `fido2_node` is one JSON text made of two adjacent literals.
    expect_wire_table<SealCeremonyOpenEvent>({
        {R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"s","offer_enroll":false})",
         R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"s"})"},
        {R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"s","destination":"d","offer_enroll":true})",
         R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"s","destination":"d","offer_enroll":true})"},
        {R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"s","payload_to_sign_b64":"cA==",)"
         R"("fido2_node":"0123abcd"})",
         R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"s","payload_to_sign_b64":"cA==",)"
         R"("fido2_node":"0123abcd"})"},
        {R"({"session_id":1,"content_b64":"aGk=","subnet":"s"})", std::nullopt},
    });
    // Ids must be non-negative JSON numbers; the string "2" is not converted.
    expect_wire_table<SealCeremonyResultEvent>({
        {R"({"session_id":1,"ceremony_id":2,"outcome":"refused"})",
         R"({"session_id":1,"ceremony_id":2,"outcome":"refused","detail":""})"},
        {R"({"session_id":1,"ceremony_id":-2,"outcome":"refused"})", std::nullopt},
        {R"({"session_id":1,"ceremony_id":"2","outcome":"refused"})", std::nullopt},
    });
}

}  // namespace
}  // namespace vyn::wire
