#pragma once
// The broker socket's binary frames: keys typed into a hosted session and the
// session's live output, carried with no JSON, no Base64 and no allocation on
// their road, which is what a person's typing and its echo cross. A client asks
// for them in its subscription ("binary"), and the broker's answer says whether
// it speaks them, so an older peer on either side never meets one; every other
// message stays a JSON envelope (frame.hpp).
//
// On the wire a binary frame is the 4-byte big-endian length with its top bit
// set (a JSON frame's length never has it: its limit is far below), then a
// fixed head of 17 bytes (the kind, the session id and the chunk's number, both
// big-endian) and the bytes. Its body is bounded by
// `proto::limits::binary_frame_bytes`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vyn/proto/limits.hpp"
#include "vyn/wire/io_error.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::wire {

enum class BinaryKind : std::uint8_t {
    Keys = 1,    // client to broker: bytes for the session's terminal
    Output = 2,  // broker to client: a live chunk of the session's output
};

// One binary frame as read. The bytes are a view into the reader's buffer,
// valid until that reader takes more bytes.
struct BinaryFrame {
    BinaryKind kind = BinaryKind::Keys;
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;  // Output: the chunk's number; 0 for keys
    std::string_view bytes;
    bool operator==(const BinaryFrame&) const = default;
};

// The length prefix's mark of a binary frame.
inline constexpr std::uint32_t binary_frame_mark = 0x8000'0000;
inline constexpr std::size_t binary_frame_head = 17;
// The length prefix and the head: what goes before the bytes.
inline constexpr std::size_t binary_frame_prefix = 4 + binary_frame_head;
// The most bytes one binary frame carries.
inline constexpr std::size_t binary_frame_data_bytes = proto::limits::binary_frame_bytes - binary_frame_head;

// The length prefix and head of a frame of `size` bytes (at most
// binary_frame_data_bytes), to be written just before them.
std::array<char, binary_frame_prefix> binary_frame_prefix_of(BinaryKind kind, std::uint64_t session_id,
                                                             std::uint64_t seq, std::size_t size);
// The whole frame in one buffer, for a frame that waits in a queue.
std::string binary_frame_encode(BinaryKind kind, std::uint64_t session_id, std::uint64_t seq,
                                std::string_view bytes);
// Reads a body (what follows the length prefix, at most the limit): invalid
// data when it is shorter than the head or of a kind this build does not know.
std::expected<BinaryFrame, IoError> binary_frame_decode(std::string_view body);

// Writes one frame of keys for the session in a single write of the prefix
// and the caller's bytes (at most binary_frame_data_bytes).
std::expected<void, IoError> write_keys_frame(const StreamEnd& to, std::uint64_t session_id,
                                              std::string_view bytes);

}  // namespace vyn::wire
