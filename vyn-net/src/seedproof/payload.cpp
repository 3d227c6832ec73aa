/*
 * Writes and reads big-endian integers, and byte strings led by a 32-bit length. The put functions
 * append to the caller's buffer, while PayloadCursor moves forward through a body, with take as
 * the one place that checks bounds and advances. A read that fails returns nullopt and leaves the
 * position where it stood before the call.
 */
#include "vyn/net/seedproof/payload.hpp"

#include "vyn/proto/utf8.hpp"

namespace vyn::net {

void payload_put_u32(proto::Bytes& out, std::uint32_t value) {
    // The highest byte goes first: 0x01020304 is appended as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void payload_put_u64(proto::Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void payload_put_bytes(proto::Bytes& out, std::span<const std::uint8_t> bytes) {
    payload_put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void payload_put_text(proto::Bytes& out, std::string_view text) {
    payload_put_bytes(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<std::span<const std::uint8_t>> PayloadCursor::take(std::size_t n) {
    // Compared against what remains, so no claimed length can overflow the position.
    if (n > body_.size() - pos_) return std::nullopt;
    // The result is a view into the body, not a copy, so it must not outlive the bytes under the
    // cursor.
    auto out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
}

std::optional<std::uint32_t> PayloadCursor::read_u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    std::uint32_t v = 0;
    for (std::uint8_t byte : *b)
        v = (v << 8) | byte;
    return v;
}

std::optional<std::uint64_t> PayloadCursor::read_u64() {
    auto b = take(8);
    if (!b) return std::nullopt;
    std::uint64_t v = 0;
    for (std::uint8_t byte : *b)
        v = (v << 8) | byte;
    return v;
}

std::optional<std::span<const std::uint8_t>> PayloadCursor::read_bytes() {
    const std::size_t start = pos_;
    auto len = read_u32();
    if (!len) return std::nullopt;
    auto bytes = take(*len);
    // The length was already consumed, so the position goes back to before it.
    if (!bytes) pos_ = start;
    return bytes;
}

std::optional<std::string> PayloadCursor::read_text() {
    const std::size_t start = pos_;
    auto bytes = read_bytes();
    if (!bytes) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!proto::is_valid_utf8(text)) {
        // Rewinds over both length and text, as read_bytes had succeeded.
        pos_ = start;
        return std::nullopt;
    }
    return text;
}

}  // namespace vyn::net
