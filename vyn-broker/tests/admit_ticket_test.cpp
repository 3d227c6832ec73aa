#include "vyn/broker/admit_ticket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace vyn::broker {
namespace {

void counting_fill(std::span<std::byte> out) {
    static unsigned char next = 0;
    for (auto& b : out)
        b = std::byte{next++};
}

TEST(AdmitTicket, FormIsPrefixAndLowerHexOfThirtyTwoBytes) {
    std::array<std::byte, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::byte(0xF0 + (i % 16));
    EXPECT_EQ(admit_ticket_from_bytes(bytes),
              "admit:f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto ticket = admit_ticket_mint();
        ASSERT_EQ(ticket.size(), admit_ticket_length);
        ASSERT_TRUE(ticket.starts_with("admit:"));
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
    last.back() = last.back() == '0' ? '1' : '0';
    std::string first = t;
    first[6] = first[6] == '0' ? '1' : '0';
    for (const auto& other : {last, first, t.substr(0, 69), t + "0", std::string(), std::string(70, 'a')})
        EXPECT_FALSE(admit_ticket_equal(other, t)) << other;
}

TEST(AdmitTicket, BookHonoursATicketForItsSessionForThirtySecondsAndOnce) {
    AdmitTickets book(counting_fill);
    auto t0 = AdmitTickets::Clock::time_point{} + std::chrono::hours(1);
    auto ticket = book.mint(5, t0);
    auto other = book.mint(6, t0);
    EXPECT_NE(ticket, other);
    EXPECT_TRUE(book.valid(5, ticket, t0 + std::chrono::seconds(29)));
    EXPECT_FALSE(book.valid(5, ticket, t0 + std::chrono::seconds(30)));
    EXPECT_FALSE(book.valid(6, ticket, t0));  // minted for another session
    EXPECT_FALSE(book.valid(5, "123456", t0));
    EXPECT_TRUE(book.redeem(5, ticket, t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(book.redeem(5, ticket, t0 + std::chrono::seconds(2)));
    EXPECT_TRUE(book.valid(6, other, t0));
    // Minting prunes what expired.
    book.mint(7, t0 + std::chrono::minutes(5));
    EXPECT_FALSE(book.valid(6, other, t0));
}

}  // namespace
}  // namespace vyn::broker
