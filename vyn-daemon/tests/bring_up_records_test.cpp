/*
 * Pins down the JSON wire forms of the bring-up and input-report records, the exact wording of the
 * sentences built for users, and the life of an admit ticket. The record tests pass tables to
 * expect_wire_table, where a row holds an input text and either the text it must be written back
 * as or nullopt when reading it must fail. The ticket tests go from the text form, through
 * comparison, to AdmitTickets, which takes its random source as a function and the time as an
 * argument, so expiry is checked without waiting.
 */
#include <gtest/gtest.h>

#include <set>

#include "record_table.hpp"
#include "vyn/daemon/admit_ticket.hpp"
#include "vyn/daemon/bring_up_records.hpp"
#include "vyn/daemon/input_report_records.hpp"

namespace vyn::daemon {
namespace {

using test_support::expect_wire_table;
using test_support::written;

TEST(BringUpRecords, WireForms) {
    // An absent code is left out when written, not turned into null, while a missing endpoint
    // makes the whole record unreadable.
    expect_wire_table<BringUpReq>({
        {R"({"endpoint":"engine-room"})", R"({"endpoint":"engine-room"})"},
        {R"({"endpoint":"engine-room","code":"123456"})", R"({"endpoint":"engine-room","code":"123456"})"},
        {R"({"code":"123456"})", std::nullopt},
    });
    // An admit of nullopt leaves no key behind, so a refusal carries just its three plain fields.
    EXPECT_EQ(written(BroughtUpReply{"refused", "no", 0, std::nullopt}),
              R"({"outcome":"refused","detail":"no","session_id":0})");
    // Only outcome is required: detail falls back to an empty string and session_id to 0. A null
    // session_id is refused and does not count as absent.
    expect_wire_table<BroughtUpReply>({
        {R"({"outcome":"refused"})", R"({"outcome":"refused","detail":"","session_id":0})"},
        {R"({"outcome":"admitted","detail":"the engine room is up.","session_id":4,"admit":"admit:00"})",
         R"({"outcome":"admitted","detail":"the engine room is up.","session_id":4,"admit":"admit:00"})"},
        {R"({"detail":"x"})", std::nullopt},
        {R"({"outcome":"refused","session_id":null})", std::nullopt},
    });
    // A missing honored reads as false, but the number 1 is not taken for true.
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
    // The caller's error text goes into the parentheses unchanged, its own quotation marks
    // included.
    EXPECT_EQ(bring_up_unknown_verb_text("unknown command kind \"bring-up\""),
              "this node's daemon does not know how to bring the engine room up (unknown command kind "
              "\"bring-up\") — "
              "it predates the bring-up verb. Restart the daemon onto the current build: `vyn node stop`, "
              "then `vyn "
              "node start` (an operator stop is lifted only by an explicit start).");
}

// Stands in for the random source with predictable bytes. The counter is static, so a call carries
// on where the previous one stopped and successive tickets differ; after 256 bytes, which is eight
// fills of 32, the sequence starts over.
void counting_fill(std::span<std::byte> out) {
    static unsigned char next = 0;
    for (auto& b : out)
        b = std::byte{next++};
}

TEST(AdmitTicket, FormIsPrefixAndLowerHexOfThirtyTwoBytes) {
    std::array<std::byte, 32> bytes{};
    // The values run from 0xF0 to 0xFF twice, so every low hex digit shows up and the letters
    // prove that the output is lower case.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::byte(0xF0 + (i % 16));
    EXPECT_EQ(admit_ticket_from_bytes(bytes),
              "admit:f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto ticket = admit_ticket_mint();
        ASSERT_EQ(ticket.size(), admit_ticket_length);
        ASSERT_TRUE(ticket.starts_with("admit:"));
        // The first six characters are the prefix; what follows must be hex digits alone.
        for (char ch : ticket.substr(6))
            ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << ticket;
        seen.insert(ticket);
    }
    EXPECT_EQ(seen.size(), 64u);  // fresh randomness every time
}

TEST(AdmitTicket, EqualityIsExact) {
    std::string t = admit_ticket_mint();
    EXPECT_TRUE(admit_ticket_equal(t, t));
    std::string last = t;
    // Swapping between '0' and '1' guarantees a changed character whatever was minted. Below,
    // index 6 is the first digit after the prefix, so both ends of the random part are covered.
    last.back() = last.back() == '0' ? '1' : '0';
    std::string first = t;
    first[6] = first[6] == '0' ? '1' : '0';
    // A ticket is 6 + 64 = 70 characters, so besides the two altered ones this tries one character
    // short, one too many, nothing at all, and the right length with wrong content.
    for (const auto& other : {last, first, t.substr(0, 69), t + "0", std::string(), std::string(70, 'a')})
        EXPECT_FALSE(admit_ticket_equal(other, t)) << other;
}

TEST(AdmitTicket, BookHonoursATicketForItsSessionForThirtySecondsAndOnce) {
    AdmitTickets book(counting_fill);
    auto t0 = AdmitTickets::Clock::time_point{} + std::chrono::hours(1);
    auto ticket = book.mint(5, t0);
    auto other = book.mint(6, t0);
    EXPECT_NE(ticket, other);
    // The window excludes its end: second 29 still counts and second 30 does not. Asking through
    // valid does not use the ticket up, which is why the redeem below still succeeds.
    EXPECT_TRUE(book.valid(5, ticket, t0 + std::chrono::seconds(29)));
    EXPECT_FALSE(book.valid(5, ticket, t0 + std::chrono::seconds(30)));
    EXPECT_FALSE(book.valid(6, ticket, t0));  // minted for another session
    EXPECT_FALSE(book.valid(5, "123456", t0));
    EXPECT_TRUE(book.redeem(5, ticket, t0 + std::chrono::seconds(1)));
    // Second 2 lies well within the window, so this refusal comes from the earlier redeem and not
    // from expiry.
    EXPECT_FALSE(book.redeem(5, ticket, t0 + std::chrono::seconds(2)));
    EXPECT_TRUE(book.valid(6, other, t0));
    // Minting prunes what expired.
    book.mint(7, t0 + std::chrono::minutes(5));
    // Asked as of t0, when this ticket was still good a moment ago, so the refusal shows that the
    // entry itself is gone from the book and not merely out of date.
    EXPECT_FALSE(book.valid(6, other, t0));
}

TEST(InputReportRecords, WireForms) {
    // The expiry must be present and a whole JSON number: the string "1" and 1.5 are both refused.
    // An empty session is accepted as it stands.
    expect_wire_table<UserInputReport>({
        {R"({"endpoint":"e","session":"s","payload":"p","expires_at_ms":1700000000500})",
         R"({"endpoint":"e","session":"s","payload":"p","expires_at_ms":1700000000500})"},
        {R"({"endpoint":"e","session":"","payload":"p","expires_at_ms":1})",
         R"({"endpoint":"e","session":"","payload":"p","expires_at_ms":1})"},
        {R"({"endpoint":"e","session":"s","payload":"p"})", std::nullopt},
        {R"({"endpoint":"e","session":"s","payload":"p","expires_at_ms":"1"})", std::nullopt},
        {R"({"endpoint":"e","session":"s","payload":"p","expires_at_ms":1.5})", std::nullopt},
    });
    // Here an absent value is written as an explicit null, unlike the admit field of
    // BroughtUpReply, which is dropped.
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
}  // namespace vyn::daemon
