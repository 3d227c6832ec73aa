#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vyn/msg/wire.hpp"

namespace vyn::msg {
namespace {

// A stream over bytes in memory that hands out at most `chunk` bytes a read,
// so that the reader's loops are exercised.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::vector<std::byte> bytes, std::size_t chunk = 7)
        : bytes_(std::move(bytes)), chunk_(chunk) {}
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> into) override {
        std::size_t n = std::min({into.size(), bytes_.size() - pos_, chunk_});
        std::memcpy(into.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::size_t consumed() const { return pos_; }

  private:
    std::vector<std::byte> bytes_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
};

class MemorySink final : public ByteSink {
  public:
    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        ++writes;
        if (stuck) return 0;
        out.insert(out.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    std::expected<void, std::error_code> flush() override {
        ++flushes;
        return {};
    }
    std::vector<std::byte> out;
    int writes = 0, flushes = 0;
    bool stuck = false;
};

std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

std::vector<std::byte> be32(std::uint32_t v) {
    return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}

std::vector<std::byte> cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::byte> text(std::string_view s) {
    auto b = std::as_bytes(std::span(s));
    return {b.begin(), b.end()};
}

TEST(MsgWire, WritesLengthThenPayloadAndReadsItBack) {
    MemorySink sink;
    ASSERT_TRUE(frame_write(sink, "alice", "héllo"));
    EXPECT_EQ(sink.writes, 2);
    EXPECT_EQ(sink.flushes, 1);
    auto expected = cat(cat(be32(4 + 5 + 6), be32(5)), cat(text("alice"), text("héllo")));
    EXPECT_EQ(sink.out, expected);

    MemorySource source(sink.out);
    auto frame = frame_read(source);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(*frame, (MsgFrame{"alice", "héllo"}));
}

TEST(MsgWire, EmptyFrameIsEightBytes) {
    MemorySink sink;
    ASSERT_TRUE(frame_write(sink, "", ""));
    EXPECT_EQ(sink.out, bytes({0, 0, 0, 4, 0, 0, 0, 0}));
    MemorySource source(sink.out);
    EXPECT_EQ(frame_read(source).value(), MsgFrame{});
}

TEST(MsgWire, DecodeFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        std::vector<std::byte> payload;
        std::optional<MsgFrame> frame;
        std::string error;
    };
    const std::string shorter = "frame shorter than the 4-byte from-length prefix";
    const std::string overrun = "from-length prefix overruns the frame";
    const Case cases[] = {
        {"0 bytes", {}, std::nullopt, shorter},
        {"3 bytes", bytes({0, 0, 0}), std::nullopt, shorter},
        {"F = N-4", cat(be32(2), text("ab")), MsgFrame{"ab", ""}, ""},
        {"F = N-3", cat(be32(3), text("ab")), std::nullopt, overrun},
        {"F = max", cat(be32(0xFFFFFFFF), text("ab")), std::nullopt, overrun},
        {"bad from", cat(be32(2), cat(bytes({'a', 0xFF}), text("ok"))), std::nullopt,
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"bad body", cat(be32(2), cat(text("ok"), bytes({'a', 0xC3}))), std::nullopt,
         "incomplete utf-8 byte sequence from index 1"},
        {"both bad: from first", cat(be32(1), bytes({0x80, 0xFF})), std::nullopt,
         "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = frame_decode_payload(c.payload);
        if (c.frame) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, *c.frame);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, WireError::Kind::InvalidData);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(MsgWire, ReaderTakesTheCapAndRefusesOneMoreBeforeReadingThePayload) {
    // N = cap: a from of 4 bytes and a body filling the rest.
    std::vector<std::byte> frame = cat(be32(frame_max_payload), be32(4));
    auto from = text("abcd");
    frame.insert(frame.end(), from.begin(), from.end());
    frame.resize(4 + frame_max_payload, std::byte{'x'});
    MemorySource at_cap(frame, 1 << 20);
    auto ok = frame_read(at_cap);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->from, "abcd");
    EXPECT_EQ(ok->body.size(), frame_max_payload - 8);

    // One byte more is refused from the length alone; nothing after it is read.
    MemorySource over(cat(be32(frame_max_payload + 1), be32(0)));
    auto refused = frame_read(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Message too large: 16777217 bytes");
    EXPECT_EQ(over.consumed(), 4u);
}

TEST(MsgWire, AnEarlyEndIsAnEndOfStreamErrorNotADecodeError) {
    MemorySource two(bytes({0, 0}));
    auto r = frame_read(two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WireError::Kind::UnexpectedEof);
    EXPECT_EQ(r.error().text(), "failed to fill whole buffer");

    MemorySource short_payload(cat(be32(10), be32(0)));
    EXPECT_EQ(frame_read(short_payload).error().kind, WireError::Kind::UnexpectedEof);
}

TEST(MsgWire, WriterRefusesAFrameOverTheCapAndReportsNoProgress) {
    MemorySink sink;
    std::string body(frame_max_payload - 4 - 1, 'x');
    auto r = frame_write(sink, "ab", body);  // N = cap + 1
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Message too large: 16777217 bytes");
    EXPECT_EQ(sink.writes, 0);
    body.pop_back();
    EXPECT_TRUE(frame_write(sink, "ab", body));  // N = cap exactly

    MemorySink stuck;
    stuck.stuck = true;
    auto z = frame_write(stuck, "a", "b");
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().text(), "failed to write whole buffer");
}

}  // namespace
}  // namespace vyn::msg
