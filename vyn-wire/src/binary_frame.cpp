/*
 * Builds and parses binary frames: a fixed prefix followed by raw bytes. Both writers take the
 * prefix from binary_frame_prefix_of, so its layout is set in one place. The decoder starts after
 * the four-byte length word, at the kind byte. Numbers go most significant byte first.
 */
#include "vyn/wire/binary_frame.hpp"

#include <span>

#include <fmt/format.h>

namespace vyn::wire {

namespace {

void put_u32(char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>(v >> (24 - 8 * i));
}

void put_u64(char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<char>(v >> (56 - 8 * i));
}

std::uint64_t get_u64(std::string_view at) {
    std::uint64_t v = 0;
    // Without the unsigned cast, a byte such as 0x80 would be sign-extended where char is signed
    // and would overwrite the higher bits.
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | static_cast<unsigned char>(at[i]);
    return v;
}

}  // namespace

std::array<char, binary_frame_prefix> binary_frame_prefix_of(BinaryKind kind, std::uint64_t session_id,
                                                             std::uint64_t seq, std::size_t size) {
    std::array<char, binary_frame_prefix> out{};
    // The mark and the length share one word, so the length must stay below the mark's bits. It
    // counts kind, session and sequence (1 + 8 + 8) plus data: 3 data bytes give 20.
    put_u32(out.data(), binary_frame_mark | static_cast<std::uint32_t>(binary_frame_head + size));
    out[4] = static_cast<char>(kind);
    put_u64(out.data() + 5, session_id);
    put_u64(out.data() + 13, seq);
    return out;
}

std::string binary_frame_encode(BinaryKind kind, std::uint64_t session_id, std::uint64_t seq,
                                std::string_view bytes) {
    const auto prefix = binary_frame_prefix_of(kind, session_id, seq, bytes.size());
    std::string out;
    out.reserve(prefix.size() + bytes.size());
    out.append(prefix.data(), prefix.size());
    out.append(bytes);
    return out;
}

std::expected<BinaryFrame, IoError> binary_frame_decode(std::string_view body) {
    // A body of just the head passes and yields empty data.
    if (body.size() < binary_frame_head)
        return std::unexpected(IoError::invalid_data(fmt::format("binary frame too short: {} bytes", body.size())));
    const auto kind = static_cast<unsigned char>(body[0]);
    if (kind != static_cast<unsigned char>(BinaryKind::Keys) && kind != static_cast<unsigned char>(BinaryKind::Output))
        return std::unexpected(IoError::invalid_data(fmt::format("unknown binary frame kind {}", kind)));
    // The data is handed on as a view of `body`, which must outlive its use.
    return BinaryFrame{static_cast<BinaryKind>(kind), get_u64(body.substr(1)), get_u64(body.substr(9)),
                       body.substr(binary_frame_head)};
}

std::expected<void, IoError> write_keys_frame(const StreamEnd& to, std::uint64_t session_id,
                                              std::string_view bytes) {
    // Longer input is refused whole, not split; the caller has to divide it.
    if (bytes.size() > binary_frame_data_bytes)
        return std::unexpected(IoError::invalid_data(fmt::format("binary frame too large: {} bytes", bytes.size())));
    // Keys carry no numbering, so their sequence field is 0.
    const auto prefix = binary_frame_prefix_of(BinaryKind::Keys, session_id, 0, bytes.size());
    return to.socket().write_all(std::as_bytes(std::span(prefix)), std::as_bytes(std::span(bytes)));
}

}  // namespace vyn::wire
