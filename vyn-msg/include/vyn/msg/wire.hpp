#pragma once
// The local messaging wire: how one process hands one message to an agent's
// listener on this machine, over a TCP connection to 127.0.0.1. One connection
// carries exactly one frame, every integer unsigned 32-bit big-endian:
//
//   | payload length N | from length F | from (F bytes) | body (N-4-F bytes) |
//
// `from` and `body` are strict UTF-8; N is at most 16,777,216. The writer
// refuses a larger frame (the reader would drop it after the sender had
// counted it delivered), so the caller can spool the message instead. The
// writer then ends its sending direction: a byte after the frame makes the
// whole connection invalid.
// frame_write is the only writer (live delivery, local_send.hpp),
// frame_read_alone the reader of a connection (the agent listener,
// listener.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/proto/limits.hpp"

namespace vyn::msg {

// The largest payload a frame may carry, inclusive.
inline constexpr std::uint32_t frame_max_payload = proto::limits::frame_bytes;

// One message as it travels. Either text may be empty.
struct MsgFrame {
    std::string from;
    std::string body;
    bool operator==(const MsgFrame&) const = default;
};

// The failure of one frame read or write.
struct WireError {
    enum class Kind {
        UnexpectedEof,  // "failed to fill whole buffer"
        WriteZero,      // "failed to write whole buffer"
        InvalidData,    // a decode failure or a frame too large; `detail` holds the text
        System,         // the stream's own error, `code`
    } kind = Kind::System;
    std::error_code code;
    std::string detail;

    static WireError invalid(std::string text) { return {Kind::InvalidData, {}, std::move(text)}; }
    static WireError system(std::error_code ec) { return {Kind::System, ec, {}}; }
    std::string text() const;
    bool operator==(const WireError&) const = default;
};

// What a frame is read from. read_some returns how many bytes it placed (at
// least one), 0 at the end of the stream, or the stream's error.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> into) = 0;
};

// What a frame is written to. write returns how many bytes it took (0 means no
// progress); flush pushes out anything held back.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) = 0;
    virtual std::expected<void, std::error_code> flush() { return {}; }
};

// The payload (from length, from, body), sized exactly in advance.
std::vector<std::byte> frame_encode_payload(std::string_view from, std::string_view body);
// The payload length, the payload, a flush. A payload over frame_max_payload is
// refused with "Message too large: {N} bytes" before anything is written.
std::expected<void, WireError> frame_write(ByteSink& sink, std::string_view from, std::string_view body);
// Reads one frame and nothing after it. A length over frame_max_payload fails
// with "Message too large: {N} bytes" before any payload byte is read. The
// length is only a claim: the payload buffer grows as bytes arrive, so a
// sender that announces much and sends little costs little.
std::expected<MsgFrame, WireError> frame_read(ByteSource& source);
// One frame and then the end of the stream, as a connection carries it: a
// byte after the frame refuses it with "trailing bytes after the frame".
std::expected<MsgFrame, WireError> frame_read_alone(ByteSource& source);
// Decodes a payload read whole: "frame shorter than the 4-byte from-length
// prefix", "from-length prefix overruns the frame", or the UTF-8 decoder's
// text for `from` (checked first) or `body`.
std::expected<MsgFrame, WireError> frame_decode_payload(std::span<const std::byte> payload);

// The first ill-formed UTF-8 sequence of a text, as the decoder reports it:
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}"; nothing for valid text.
std::optional<std::string> utf8_error_text(std::string_view text);

}  // namespace vyn::msg
