/*
 * Encodes and decodes message frames over an abstract byte source and sink. On the wire a frame is
 * a 4-byte big-endian payload length, then the payload: a 4-byte length of the sender text, the
 * sender text, and the body filling the rest. Writing checks the size limit before a byte leaves;
 * reading checks it before memory is taken, then hands the whole payload to the decoder, which
 * rejects bad lengths and text that is not UTF-8. Short reads and writes are absorbed by two
 * exact-transfer loops.
 */
#include "vyn/msg/wire.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"

namespace vyn::msg {

namespace {

void put_u32_be(std::byte* out, std::uint32_t v) {
    out[0] = static_cast<std::byte>(v >> 24);
    out[1] = static_cast<std::byte>(v >> 16);
    out[2] = static_cast<std::byte>(v >> 8);
    out[3] = static_cast<std::byte>(v);
}

std::uint32_t get_u32_be(const std::byte* in) {
    // Each byte is widened before the shift, since shifting a std::byte by 8 or more would leave
    // zero.
    return (std::to_integer<std::uint32_t>(in[0]) << 24) | (std::to_integer<std::uint32_t>(in[1]) << 16) |
           (std::to_integer<std::uint32_t>(in[2]) << 8) | std::to_integer<std::uint32_t>(in[3]);
}

std::expected<void, WireError> read_exact(ByteSource& source, std::span<std::byte> into) {
    while (!into.empty()) {
        auto n = source.read_some(into);
        if (!n) {
            // An interrupted call moved nothing, so it is repeated with the same remaining span.
            if (n.error() == std::errc::interrupted) continue;
            return std::unexpected(WireError::system(n.error()));
        }
        // End of stream is an error here even before the first byte, so a peer that closes without
        // sending looks the same as one that stops mid-frame. An empty span succeeds without a
        // read.
        if (*n == 0) return std::unexpected(WireError{WireError::Kind::UnexpectedEof, {}, {}});
        into = into.subspan(*n);
    }
    return {};
}

std::expected<void, WireError> write_exact(ByteSink& sink, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        auto n = sink.write(bytes);
        if (!n) {
            if (n.error() == std::errc::interrupted) continue;
            return std::unexpected(WireError::system(n.error()));
        }
        // A sink that accepts nothing would otherwise keep this loop spinning forever.
        if (*n == 0) return std::unexpected(WireError{WireError::Kind::WriteZero, {}, {}});
        bytes = bytes.subspan(*n);
    }
    return {};
}

std::string_view as_text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The payload buffer's first size; later steps double it.
constexpr std::size_t frame_read_first_step = 64 * 1024;

std::string too_large(std::uint64_t n) {
    return fmt::format("Message too large: {} bytes", n);
}

}  // namespace

std::string WireError::text() const {
    switch (kind) {
        case Kind::UnexpectedEof:
            return "failed to fill whole buffer";
        case Kind::WriteZero:
            return "failed to write whole buffer";
        case Kind::InvalidData:
            return detail;
        case Kind::System:
            return code.message();
    }
    return detail;
}

std::optional<std::string> utf8_error_text(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = proto::utf8_decode_at(text, pos);
        if (c.valid) {
            pos += c.len;
            continue;
        }
        // How many bytes of a well-formed sequence there are before it breaks,
        // and whether it only broke because the text ended.
        auto b0 = static_cast<unsigned char>(text[pos]);
        // The lead byte's high bits announce the sequence length; a stray continuation byte or an
        // impossible lead counts as 1.
        std::size_t want = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
        std::size_t good = 1;
        while (good < want && pos + good < text.size() &&
               (static_cast<unsigned char>(text[pos + good]) & 0xC0) == 0x80)
            ++good;
        // E2 82 at the end of the text has want 3 and good 2, so it is incomplete; E2 82 28 breaks
        // inside the text and is reported as an invalid sequence of 2 bytes. A sequence with all
        // its continuation bytes that is still not valid, such as the surrogate ED A0 80, is
        // reported as 1 byte.
        if (want > 1 && good < want && pos + good == text.size())
            return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                           want > 1 && good < want ? good : 1, pos);
    }
    return std::nullopt;
}

// Applies no size limit itself; frame_write checks the total before calling it. The body needs no
// length of its own because it runs to the end of the payload.
std::vector<std::byte> frame_encode_payload(std::string_view from, std::string_view body) {
    std::vector<std::byte> payload(4 + from.size() + body.size());
    put_u32_be(payload.data(), static_cast<std::uint32_t>(from.size()));
    std::memcpy(payload.data() + 4, from.data(), from.size());
    std::memcpy(payload.data() + 4 + from.size(), body.data(), body.size());
    return payload;
}

std::expected<void, WireError> frame_write(ByteSink& sink, std::string_view from, std::string_view body) {
    // Summed in 64 bits and checked before the narrowing below. From "bob" and body "hi", n is 4 +
    // 3 + 2 = 9, which excludes the outer length prefix.
    const std::uint64_t n = 4 + static_cast<std::uint64_t>(from.size()) + body.size();
    if (n > frame_max_payload) return std::unexpected(WireError::invalid(too_large(n)));
    auto payload = frame_encode_payload(from, body);
    std::byte length[4];
    put_u32_be(length, static_cast<std::uint32_t>(n));
    if (auto r = write_exact(sink, length); !r) return r;
    if (auto r = write_exact(sink, payload); !r) return r;
    if (auto r = sink.flush(); !r) return std::unexpected(WireError::system(r.error()));
    return {};
}

std::expected<MsgFrame, WireError> frame_read(ByteSource& source) {
    std::byte length[4] = {};
    if (auto r = read_exact(source, length); !r) return std::unexpected(r.error());
    const std::uint32_t n = get_u32_be(length);
    if (n > frame_max_payload) return std::unexpected(WireError::invalid(too_large(n)));
    // Grown at most to twice what has arrived (and by one first step), so the
    // buffer follows the bytes, not the announced length.
    std::vector<std::byte> payload;
    // With n at 200000 the buffer grows to 65536, 131072 and then 200000. With n at 0 the loop is
    // skipped and the decoder rejects the empty payload.
    while (payload.size() < n) {
        const std::size_t have = payload.size();
        const std::size_t step = std::max(frame_read_first_step, have);
        payload.resize(have + std::min<std::size_t>(step, n - have));
        if (auto r = read_exact(source, std::span(payload).subspan(have)); !r)
            return std::unexpected(r.error());
    }
    return frame_decode_payload(payload);
}

// Succeeds only once the source reports its end, so the sender has to close its writing side
// before the frame is returned, or the read ends in the source's own error.
std::expected<MsgFrame, WireError> frame_read_alone(ByteSource& source) {
    auto frame = frame_read(source);
    if (!frame) return frame;
    std::byte after[1];
    for (;;) {
        auto n = source.read_some(after);
        if (!n) {
            if (n.error() == std::errc::interrupted) continue;
            return std::unexpected(WireError::system(n.error()));
        }
        if (*n != 0) return std::unexpected(WireError::invalid("trailing bytes after the frame"));
        return frame;
    }
}

std::expected<MsgFrame, WireError> frame_decode_payload(std::span<const std::byte> payload) {
    if (payload.size() < 4)
        return std::unexpected(WireError::invalid("frame shorter than the 4-byte from-length prefix"));
    // Held in 64 bits so that adding 4 cannot wrap: in 32 bits a length of 0xFFFFFFFF would become
    // 3 and pass the check.
    const std::uint64_t f = get_u32_be(payload.data());
    if (f + 4 > payload.size())
        return std::unexpected(WireError::invalid("from-length prefix overruns the frame"));
    // Both are views into the payload; the bytes are copied into the frame only after each part
    // has passed the UTF-8 check.
    auto from = as_text(payload.subspan(4, f));
    auto body = as_text(payload.subspan(4 + f));
    if (auto e = utf8_error_text(from)) return std::unexpected(WireError::invalid(std::move(*e)));
    if (auto e = utf8_error_text(body)) return std::unexpected(WireError::invalid(std::move(*e)));
    return MsgFrame{std::string(from), std::string(body)};
}

}  // namespace vyn::msg
