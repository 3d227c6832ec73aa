/*
 * Pins the JSON forms of the bring-up and input-report records, along with the exact sentences
 * built beside them. A table row pairs an input text with the text written back, or with nullopt
 * where the input must be refused, so one row covers reading, defaults and writing. Records built
 * in code are checked through written.
 */
#include <gtest/gtest.h>

#include <set>

#include "record_table.hpp"
#include "vyn/wire/bring_up_records.hpp"
#include "vyn/wire/input_report_records.hpp"

namespace vyn::wire {
namespace {

using test_support::expect_wire_table;
using test_support::written;

TEST(BringUpRecords, WireForms) {
    // The code is optional and is left out when absent, while endpoint is required: a code alone
    // is refused.
    expect_wire_table<BringUpReq>({
        {R"({"endpoint":"engine-room"})", R"({"endpoint":"engine-room"})"},
        {R"({"endpoint":"engine-room","code":"123456"})", R"({"endpoint":"engine-room","code":"123456"})"},
        {R"({"code":"123456"})", std::nullopt},
    });
    // An empty admit is left out of the text, but a session id of 0 is still written.
    EXPECT_EQ(written(BroughtUpReply{"refused", "no", 0, std::nullopt}),
              R"({"outcome":"refused","detail":"no","session_id":0})");
    // Only outcome is required: a missing detail reads as empty and a missing session id as 0. An
    // explicit null is not the same as missing and is refused.
    expect_wire_table<BroughtUpReply>({
        {R"({"outcome":"refused"})", R"({"outcome":"refused","detail":"","session_id":0})"},
        {R"({"outcome":"admitted","detail":"the engine room is up.","session_id":4,"admit":"admit:00"})",
         R"({"outcome":"admitted","detail":"the engine room is up.","session_id":4,"admit":"admit:00"})"},
        {R"({"detail":"x"})", std::nullopt},
        {R"({"outcome":"refused","session_id":null})", std::nullopt},
    });
    // A missing flag reads as false, but only a JSON boolean is taken, so 1 is refused.
    expect_wire_table<BrainRestarted>({
        {"{}", R"({"honored":false})"},
        {R"({"honored":true})", R"({"honored":true})"},
        {R"({"honored":1})", std::nullopt},
    });
}

TEST(BringUpRecords, DetailSentences) {
    EXPECT_EQ(
        bring_up_entrance_detail("alpha"),
        "bring-up is the engine room's entrance and nothing else's — 'alpha' is brought up with `vyn go`.");
    EXPECT_EQ(bring_up_adapter_not_harness_detail("claude"),
              "the engine room's bound adapter (claude) is not a registered harness adapter here, so it "
              "cannot host "
              "its own mind — re-run the engine-room ceremony.");
    EXPECT_EQ(bring_up_not_up_detail("claude"),
              "the code was accepted, but the engine room's harness (claude) did not come up within 30s — "
              "nothing is "
              "attached. Check that adapter.");
    // The error text passed in is quoted inside the sentence unchanged, with its own quotation
    // marks.
    EXPECT_EQ(bring_up_unknown_verb_text("unknown command kind \"bring-up\""),
              "this node's daemon does not know how to bring the engine room up (unknown command kind "
              "\"bring-up\") — "
              "it predates the bring-up verb. Restart the daemon onto the current build: `vyn node stop`, "
              "then `vyn "
              "node start` (an operator stop is lifted only by an explicit start).");
}

TEST(InputReportRecords, WireForms) {
    // The expiry is required and must be a JSON integer: "1" and 1.5 are both refused. An empty
    // session is accepted as it stands.
    expect_wire_table<UserInputReport>({
        {R"({"endpoint":"e","session":"s","payload":"p","expires_at_ms":1700000000500})",
         R"({"endpoint":"e","session":"s","payload":"p","expires_at_ms":1700000000500})"},
        {R"({"endpoint":"e","session":"","payload":"p","expires_at_ms":1})",
         R"({"endpoint":"e","session":"","payload":"p","expires_at_ms":1})"},
        {R"({"endpoint":"e","session":"s","payload":"p"})", std::nullopt},
        {R"({"endpoint":"e","session":"s","payload":"p","expires_at_ms":"1"})", std::nullopt},
        {R"({"endpoint":"e","session":"s","payload":"p","expires_at_ms":1.5})", std::nullopt},
    });
    // Unlike the optional bring-up fields, an empty declined is written as null, so reading {} and
    // writing it back gives a longer text.
    EXPECT_EQ(written(UserInputReported{}), R"({"declined":null})");
    expect_wire_table<UserInputReported>({
        {"{}", R"({"declined":null})"},
        {R"({"declined":"x"})", R"({"declined":"x"})"},
        {R"({"declined":7})", std::nullopt},
    });
    EXPECT_EQ(helper_serve_declined_line("alpha", report_session_auth_failed),
              "HELPER_SERVE_FOR: target=alpha outcome=declined reason=report session authentication failed");
}

}  // namespace
}  // namespace vyn::wire
