/*
 * Checks message framing in memory: frames go out through frame_write into a MemorySink and come
 * back through frame_read, frame_read_alone or frame_decode_payload. A frame is a big-endian
 * 4-byte payload length N, a 4-byte from length F, the from bytes and the body, so N = 4 + F + the
 * body's size. The byte builders lay frames out by hand, which keeps the expected bytes
 * independent of the writer. The MsgWire tests pin bytes, error kinds and texts, and the
 * MsgWireBounds tests feed the readers cut, overlong and random input.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vyn/msg/wire.hpp"

namespace vyn::msg {
namespace {

// A stream over bytes in memory that hands out at most `chunk` bytes a read,
// so that the reader's loops are exercised.
class MemorySource final : public ByteSource {
  public:
    // With the default chunk of 7, a 15-byte payload takes at least three reads (7 + 7 + 1). A
    // chunk of 0 would look like the end of the stream.
    explicit MemorySource(std::vector<std::byte> bytes, std::size_t chunk = 7)
        : bytes_(std::move(bytes)), chunk_(chunk) {}
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> into) override {
        // The subtraction cannot wrap, because pos_ only advances by an n that is at most what
        // remains.
        std::size_t n = std::min({into.size(), bytes_.size() - pos_, chunk_});
        // Zero bytes without an error is how the source signals its end.
        if (n == 0) return 0;
        std::memcpy(into.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::size_t consumed() const { return pos_; }
    void set_chunk(std::size_t chunk) { chunk_ = chunk; }

  private:
    std::vector<std::byte> bytes_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
};

// Accepts each write whole unless stuck is set, and counts the calls so that a test can tell how
// often the writer reached the sink.
class MemorySink final : public ByteSink {
  public:
    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        ++writes;
        // Taking nothing without reporting an error is the case a write loop could repeat for
        // ever. The writer has to turn it into an error of its own.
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

// Takes ints so that values such as 0xFF can be listed without a cast each.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

// Most significant byte first: 15 becomes 0, 0, 0, 15.
std::vector<std::byte> be32(std::uint32_t v) {
    return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}

// The first argument is taken by value, so appending to it leaves a caller's own vector unchanged.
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
    // The é takes two bytes in UTF-8, so "héllo" counts 6 and N is 15. Lengths are in bytes, not
    // characters.
    auto expected = cat(cat(be32(4 + 5 + 6), be32(5)), cat(text("alice"), text("héllo")));
    EXPECT_EQ(sink.out, expected);

    MemorySource source(sink.out);
    auto frame = frame_read(source);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(*frame, (MsgFrame{"alice", "héllo"}));
}

// N counts the from-length field itself, so the smallest valid N is 4, not 0.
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
    // Payloads start at the from length, without N in front. In the F = N-4 case N is 6 and F is
    // 2, so the from takes all that is left and the body is empty; F = 3 is one too many. With F
    // at its maximum, 4 + F would wrap to 3 in 32 bits, so a bound checked by such a sum would let
    // it pass. UTF-8 indexes count from the start of the field: the bad from byte is at index 1,
    // though it is at offset 5 of the payload.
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
    // A chunk of 1 MiB keeps this quick; 7 bytes a read would take over two million reads.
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
    // This stream ends inside the length prefix, and the one below ends inside the payload: 10
    // bytes announced, 4 sent.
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
    // The prefix takes 4 bytes and "ab" takes 2, so N = 4 + 2 + (cap - 5) = cap + 1.
    std::string body(frame_max_payload - 4 - 1, 'x');
    auto r = frame_write(sink, "ab", body);  // N = cap + 1
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Message too large: 16777217 bytes");
    // The size is checked before the first write, so a refused frame leaves no partial bytes in
    // the stream.
    EXPECT_EQ(sink.writes, 0);
    body.pop_back();
    EXPECT_TRUE(frame_write(sink, "ab", body));  // N = cap exactly

    MemorySink stuck;
    stuck.stuck = true;
    auto z = frame_write(stuck, "a", "b");
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().text(), "failed to write whole buffer");
}

// ---- the reader's bounds, over every cut and over random bytes ----

std::vector<std::byte> whole_frame(std::string_view from, std::string_view body) {
    // EXPECT is used because gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns one.
    MemorySink sink;
    EXPECT_TRUE(frame_write(sink, from, body));
    return sink.out;
}

// Records the largest buffer the reader offers against what had arrived by
// then: the reader must grow with the bytes, not with the announced length.
class MeteredSource final : public ByteSource {
  public:
    explicit MeteredSource(std::vector<std::byte> bytes) : inner_(std::move(bytes), 4096) {}
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> into) override {
        // Up to 64 KiB may be offered at any time, and beyond that no more than has already been
        // consumed. After 100,000 bytes, a buffer of 100,000 passes and one of 100,001 sets the
        // flag.
        const std::size_t allowed = std::max<std::size_t>(64 * 1024, inner_.consumed());
        // The flag is never cleared, so one oversized buffer anywhere in the read is still seen at
        // the end.
        if (into.size() > allowed) overreach = true;
        return inner_.read_some(into);
    }
    bool overreach = false;

  private:
    MemorySource inner_;
};

TEST(MsgWireBounds, ACutAnywhereIsAnEndOfStreamAndBytesAfterTheFrameRefuseIt) {
    const auto frame = whole_frame("alice", "hello, perch");
    // The frame is 4 + 4 + 5 + 12 = 25 bytes, so the cuts run from 0 to 24. Cut 0, an empty
    // stream, counts as an early end too.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        MemorySource source({frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)}, 3);
        auto r = frame_read_alone(source);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WireError::Kind::UnexpectedEof);
    }
    MemorySource exact(frame, 3);
    EXPECT_EQ(frame_read_alone(exact).value(), (MsgFrame{"alice", "hello, perch"}));

    // The last of these is a complete second frame: even well-formed bytes after the first are
    // refused.
    for (const auto& after : {bytes({0}), text("x"), frame}) {
        SCOPED_TRACE(after.size());
        MemorySource source(cat(frame, after), 5);
        auto r = frame_read_alone(source);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "trailing bytes after the frame");
        // The frame reader alone stops at the frame's end.
        MemorySource plain(cat(frame, after), 5);
        ASSERT_TRUE(frame_read(plain));
        EXPECT_EQ(plain.consumed(), frame.size());
    }
}

TEST(MsgWireBounds, TheAnnouncedLengthIsOnlyAClaim) {
    // The two larger values would turn negative in a signed 32-bit length and slip under a signed
    // comparison with the cap.
    for (std::uint32_t announced : {frame_max_payload + 1, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(announced);
        MemorySource over(cat(be32(announced), text("abcd")));
        auto r = frame_read_alone(over);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), fmt::format("Message too large: {} bytes", announced));
        EXPECT_EQ(over.consumed(), 4u);
    }
    // The cap announced, a few bytes sent: the buffer never grows past what came.
    MeteredSource little(cat(be32(frame_max_payload), text("abcdefgh")));
    EXPECT_EQ(frame_read_alone(little).error().kind, WireError::Kind::UnexpectedEof);
    EXPECT_FALSE(little.overreach);
    // A whole frame at the cap is read in steps that follow the bytes.
    std::vector<std::byte> at_cap = cat(be32(frame_max_payload), be32(0));
    at_cap.resize(4 + frame_max_payload, std::byte{'y'});
    MeteredSource full(at_cap);
    auto r = frame_read_alone(full);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body.size(), frame_max_payload - 4);
    EXPECT_FALSE(full.overreach);
}

TEST(MsgWireBounds, RandomBytesNeverCrashAndWhatReadsWritesBackTheSame) {
    // The fixed seed gives a build the same inputs on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(20240607);
    std::size_t read_ok = 0;
    auto some_bytes = [&](std::size_t count) {
        std::vector<std::byte> out;
        // About seven bytes in eight are a, b or c, so many inputs are valid UTF-8 and get past
        // the text checks.
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(static_cast<std::byte>(rng() % 8 == 0 ? rng() % 256 : 'a' + rng() % 3));
        return out;
    };
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::byte> input;
        switch (round % 3) {
            case 0:  // anything at all
                input = some_bytes(rng() % 40);
                break;
            case 1:  // a small length, then about that many bytes
                input = cat(be32(rng() % 24), some_bytes(rng() % 30));
                break;
            default: {  // a frame's shape, each count off by one now and then
                const std::uint32_t f = rng() % 8, k = rng() % 10;
                const std::uint32_t n = 4 + f + k + (rng() % 5 == 0 ? 1 : 0);
                // One too many here is not always an error. With f = 3 and k = 5, n is 12, and an
                // F of 4 just moves a byte from the body to the from.
                const std::uint32_t f_said = f + (rng() % 7 == 0 ? 1 : 0);
                input = cat(cat(be32(n), be32(f_said)), some_bytes(f + k + (rng() % 6 == 0 ? 1 : 0)));
            }
        }
        // The chunk runs from 1 to 9, never 0.
        MemorySource source(input, 1 + rng() % 9);
        auto r = frame_read_alone(source);
        if (!r) continue;
        ++read_ok;
        // Comparing with the whole input works because frame_read_alone refuses trailing bytes, so
        // a frame it accepts is all of the input.
        EXPECT_EQ(whole_frame(r->from, r->body), input);
    }
    // Without this, a reader that refused everything would pass the loop above.
    EXPECT_GT(read_ok, 0u) << "the inputs never reached the decoder";
}

}  // namespace
}  // namespace vyn::msg
