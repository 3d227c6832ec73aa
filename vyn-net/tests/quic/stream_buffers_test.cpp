// The byte stores behind a stream, alone: a send buffer keeps every byte in
// place until it is acknowledged and frees it then; a receive buffer hands
// bytes back in order across its blocks; credit follows consumption.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "quic/stream_buffers.hpp"

namespace vyn::net::quic::detail {
namespace {

std::vector<std::uint8_t> counting(std::size_t n, std::size_t from = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>((from + i) * 7);
    return v;
}

std::vector<std::uint8_t> unsent_bytes(const SendBuffer& b) {
    std::array<std::span<const std::uint8_t>, 64> runs;
    std::vector<std::uint8_t> out;
    const auto n = b.unsent_runs(runs);
    for (std::size_t i = 0; i < n; ++i)
        out.insert(out.end(), runs[i].begin(), runs[i].end());
    return out;
}

TEST(QuicSendBuffer, BytesHandedOutStayInPlaceUntilAcknowledged) {
    SendBuffer b;
    const auto first = counting(10'000);
    b.append(first);
    std::array<std::span<const std::uint8_t>, 4> runs;
    ASSERT_EQ(b.unsent_runs(runs), 1u);
    const std::uint8_t* handed = runs[0].data();
    b.mark_sent(10'000);

    // Later writes (small ones share the chunk, a big one gets its own) never
    // move the bytes the transport may still resend.
    for (int i = 0; i < 50; ++i)
        b.append(counting(1'000, 10'000 + 1'000 * i));
    b.append(counting(100'000, 60'000));
    EXPECT_EQ(std::vector<std::uint8_t>(handed, handed + 10'000), first);
    EXPECT_EQ(b.buffered(), 160'000u);
    EXPECT_EQ(b.unsent(), 150'000u);
    EXPECT_EQ(unsent_bytes(b), counting(150'000, 10'000));

    b.ack(0, 4'000);
    EXPECT_EQ(b.buffered(), 156'000u);
    EXPECT_EQ(std::vector<std::uint8_t>(handed + 4'000, handed + 10'000),
              std::vector<std::uint8_t>(first.begin() + 4'000, first.end()));
}

TEST(QuicSendBuffer, AcknowledgementsFreeTheBuffer) {
    SendBuffer b;
    std::uint64_t offset = 0;
    for (int round = 0; round < 100; ++round) {
        b.append(counting(3'000, offset));
        EXPECT_EQ(unsent_bytes(b), counting(3'000, offset));
        b.mark_sent(3'000);
        b.ack(offset, 1'000);
        b.ack(offset + 1'000, 2'000);
        offset += 3'000;
        EXPECT_EQ(b.buffered(), 0u);
        EXPECT_EQ(b.unsent(), 0u);
    }
    EXPECT_EQ(b.end_offset(), offset);
    // The end alone, as an empty range, changes nothing.
    b.ack(offset, 0);
    EXPECT_EQ(b.buffered(), 0u);
}

TEST(QuicSendBuffer, PartialSendsWalkTheChunksInOrder) {
    SendBuffer b;
    const auto all = counting(70'000);
    b.append(std::span(all).first(5'000));
    b.append(std::span(all).subspan(5'000, 40'000));
    b.append(std::span(all).subspan(45'000));
    std::vector<std::uint8_t> sent;
    while (b.unsent() > 0) {
        std::array<std::span<const std::uint8_t>, 1> one;
        ASSERT_EQ(b.unsent_runs(one), 1u);
        const auto take = std::min<std::size_t>(one[0].size(), 1'200);
        sent.insert(sent.end(), one[0].begin(), one[0].begin() + static_cast<std::ptrdiff_t>(take));
        b.mark_sent(take);
    }
    EXPECT_EQ(sent, all);
    b.clear();
    EXPECT_EQ(b.buffered(), 0u);
    EXPECT_EQ(b.unsent(), 0u);
}

TEST(QuicRecvBuffer, TakesBytesInOrderAcrossBlocks) {
    RecvBuffer b;
    const auto all = counting(300'000);
    std::size_t fed = 0;
    for (std::size_t n : {1u, 1'199u, 65'536u, 100'000u, 133'264u}) {
        b.append(std::span(all).subspan(fed, n));
        fed += n;
    }
    ASSERT_EQ(fed, all.size());
    EXPECT_EQ(b.size(), all.size());
    std::vector<std::uint8_t> got;
    for (std::size_t n : {7u, 65'536u, 70'000u, 1u, 200'000u}) {
        auto part = b.take(n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(b.size(), 0u);
}

TEST(QuicRecvCredit, CreditFollowsConsumptionOrAPendingReadNeverBoth) {
    RecvCredit c;
    EXPECT_EQ(c.consume(100), 100u);
    // A read that wants 1,000 bytes of which 400 have come: the 400 are credited now...
    EXPECT_EQ(c.raise_to(c.consumed() + 400), 400u);
    EXPECT_EQ(c.raise_to(c.consumed() + 400), 0u);
    // ...and not again when the read takes them.
    EXPECT_EQ(c.consume(400), 0u);
    EXPECT_EQ(c.consume(50), 50u);
    EXPECT_EQ(c.credited(), 550u);
    EXPECT_EQ(c.consumed(), 550u);
}

}  // namespace
}  // namespace vyn::net::quic::detail
