// The binary frames of keys and output beside the JSON frames on one stream:
// they come whole and in order wherever the stream is cut, their bound is
// held from the length prefix alone, and a reader that never asked for them
// refuses them as it always refused an over-long claim.
#include <gtest/gtest.h>

#include <random>
#include <variant>

#include <fmt/format.h>

#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/binary_frame.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::wire {
namespace {

using testing::connected_pair;
using testing::TempRuntime;

std::string prefix_of(std::uint32_t claim) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(claim >> (24 - 8 * i));
    return out;
}

// What a reader took, for comparing one form with the other.
struct Taken {
    bool binary = false;
    BinaryKind kind = BinaryKind::Keys;
    std::uint64_t session = 0, seq = 0;
    std::string bytes;  // a binary frame's bytes, or a JSON frame's payload text
    bool operator==(const Taken&) const = default;
};

TEST(BinaryFrame, MixedWithJsonFramesTheyComeWholeAndInOrderWhereverTheStreamIsCut) {
    const std::uint32_t seed = 40213;
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
        std::vector<Taken> sent;
        std::string stream;
        for (int i = 0, n = static_cast<int>(pick(1, 12)); i < n; ++i) {
            if (pick(0, 2) == 0) {
                const std::string text(pick(0, 3000), static_cast<char>('a' + i % 26));
                stream += *encode_frame(envelope_new("x", Json(text)));
                sent.push_back(Taken{false, BinaryKind::Keys, 0, 0, Json(text).dump()});
                continue;
            }
            // Sizes near both ends of the bound, and every byte value.
            const std::size_t size = pick(0, 1) ? pick(0, 40) : pick(binary_frame_data_bytes - 40, binary_frame_data_bytes);
            std::string bytes(size, '\0');
            for (auto& c : bytes)
                c = static_cast<char>(pick(0, 255));
            const auto kind = pick(0, 1) ? BinaryKind::Keys : BinaryKind::Output;
            const std::uint64_t session = pick(0, 1) ? ~std::uint64_t{0} : pick(1, 9);
            const std::uint64_t seq = pick(0, 1) ? ~std::uint64_t{0} - 1 : pick(0, 1000);
            stream += binary_frame_encode(kind, session, seq, bytes);
            sent.push_back(Taken{true, kind, session, seq, bytes});
        }
        FrameBuffer buffer = FrameBuffer::with_binary();
        std::vector<Taken> got;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min(stream.size() - at, pick(1, 70'000));
            buffer.append(std::string_view(stream).substr(at, n));
            at += n;
            while (auto next = buffer.next_any()) {
                ASSERT_TRUE(next->has_value()) << next->error().text();
                if (auto* binary = std::get_if<BinaryFrame>(&**next))
                    got.push_back(Taken{true, binary->kind, binary->session_id, binary->seq, std::string(binary->bytes)});
                else
                    got.push_back(Taken{false, BinaryKind::Keys, 0, 0, std::get<Envelope>(**next).payload.dump()});
            }
        }
        EXPECT_FALSE(buffer.next_any());
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(got[i] == sent[i]) << "frame " << i;
    }
}

// Each claim is judged by its four bytes: the bound, the head, and the mark
// itself, which a reader of JSON frames only takes for an over-long claim.
TEST(BinaryFrame, ClaimsPastTheBoundOrShortOfTheHeadAreRefusedFromThePrefixAlone) {
    struct Case {
        std::uint32_t claim;
        std::optional<std::string> refused;  // none: waits for the body
    };
    const std::uint32_t mark = binary_frame_mark;
    const Case cases[] = {
        {mark | proto::limits::binary_frame_bytes, std::nullopt},
        {mark | static_cast<std::uint32_t>(binary_frame_head), std::nullopt},
        {mark | (proto::limits::binary_frame_bytes + 1), "binary frame too large: 65537 bytes"},
        {0xFFFF'FFFFu, "binary frame too large: 2147483647 bytes"},
        {mark | static_cast<std::uint32_t>(binary_frame_head - 1), "binary frame too short: 16 bytes"},
        {mark, "binary frame too short: 0 bytes"},
        {proto::limits::frame_bytes + 1, fmt::format("frame too large: {} bytes", proto::limits::frame_bytes + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        FrameBuffer buffer = FrameBuffer::with_binary();
        buffer.append(prefix_of(c.claim));
        auto next = buffer.next_any();
        if (!c.refused) {
            EXPECT_FALSE(next) << "a claim within the bound waits for its body";
            continue;
        }
        ASSERT_TRUE(next);
        ASSERT_FALSE(next->has_value());
        EXPECT_EQ(next->error().text(), *c.refused);
    }
    // The head's kind is read once the body is in.
    FrameBuffer unknown = FrameBuffer::with_binary();
    std::string frame = binary_frame_encode(BinaryKind::Keys, 1, 0, "k");
    frame[4] = 9;
    unknown.append(frame);
    EXPECT_EQ(unknown.next_any()->error().text(), "unknown binary frame kind 9");

    // A reader that never asked: the mark is a claim past the frame limit.
    FrameBuffer json;
    json.append(binary_frame_encode(BinaryKind::Output, 1, 2, "echo"));
    EXPECT_EQ(json.next()->error().text(),
              fmt::format("frame too large: {} bytes", binary_frame_mark | (binary_frame_head + 4)));
    // One that did, asked for a JSON frame, refuses a binary one.
    FrameBuffer asked = FrameBuffer::with_binary();
    asked.append(binary_frame_encode(BinaryKind::Output, 1, 2, "echo"));
    EXPECT_EQ(asked.next()->error().text(), "a binary frame where a JSON one was due");
}

// Keys go in one write of the prefix and the caller's bytes, and more than a
// frame carries is refused before a byte is sent.
TEST(BinaryFrame, KeysGoAsOneFrameAndTooManyAreRefusedUnsent) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    ASSERT_TRUE(write_keys_frame(client, 0x0102030405060708u, "ls\r").has_value());
    const std::string max(binary_frame_data_bytes, 'k');
    ASSERT_TRUE(write_keys_frame(client, 7, max).has_value());
    auto refused = write_keys_frame(client, 7, max + "k");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), fmt::format("binary frame too large: {} bytes", binary_frame_data_bytes + 1));
    client.shutdown();

    FrameBuffer buffer = FrameBuffer::with_binary();
    std::vector<BinaryFrame> frames;
    std::vector<std::string> bytes;
    for (;;) {
        while (auto next = buffer.next_any()) {
            ASSERT_TRUE(next->has_value()) << next->error().text();
            auto frame = std::get<BinaryFrame>(**next);
            bytes.emplace_back(frame.bytes);
            frames.push_back(frame);
        }
        auto more = buffer.fill(server);
        ASSERT_TRUE(more.has_value());
        if (!*more) break;
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, BinaryKind::Keys);
    EXPECT_EQ(frames[0].session_id, 0x0102030405060708u);
    EXPECT_EQ(frames[0].seq, 0u);
    EXPECT_EQ(bytes[0], "ls\r");
    EXPECT_EQ(bytes[1], max);
    // The exact bytes: mark and length, kind, session id and number, big-endian.
    EXPECT_EQ(binary_frame_encode(BinaryKind::Output, 0x0102030405060708u, 0x1112131415161718u, "ab"),
              std::string("\x80\x00\x00\x13\x02\x01\x02\x03\x04\x05\x06\x07\x08\x11\x12\x13\x14\x15\x16\x17\x18"
                          "ab",
                          23));
}

}  // namespace
}  // namespace vyn::wire
