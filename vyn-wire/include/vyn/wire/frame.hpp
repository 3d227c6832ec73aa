#pragma once
// Frames, the envelope and the hello handshake: the wire of every daemon socket
// (broker, seed, drive, digest, service, tunnel). A frame is a 4-byte big-endian
// length and one compact JSON envelope; a client's first frame is a hello.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/proto/limits.hpp"
#include "vyn/wire/binary_frame.hpp"
#include "vyn/wire/io_error.hpp"
#include "vyn/wire/protocol.hpp"
#include "vyn/wire/record_codec.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::wire {

inline constexpr std::uint32_t wire_protocol_version = 1;
inline constexpr std::uint32_t min_supported_protocol_version = 1;

struct Envelope {
    std::uint32_t protocol_version = wire_protocol_version;
    std::string kind;
    Json payload;  // null when the message has no record
};

Envelope envelope_new(std::string kind, Json payload = nullptr);

// The envelope of a word of the protocol table with its record (the record's
// header gives its codec), with a null payload for a word without one, or with
// the payload as it is for a word that passes one on.
template <SocketKind K>
Envelope envelope_of(const typename K::Record& record) {
    return envelope_new(std::string(K::word), encode_record(record));
}
template <RecordlessKind K>
Envelope envelope_of() {
    return envelope_new(std::string(K::word));
}
template <PassThroughKind K>
Envelope envelope_of(Json payload) {
    return envelope_new(std::string(K::word), std::move(payload));
}

enum class Role { Broker, Brain };
// "Broker" / "Brain", as error texts show a role.
std::string_view role_name(Role role);

struct Hello {
    std::uint32_t protocol_version = wire_protocol_version;
    Role role = Role::Brain;
};

struct FrameError {
    enum class Kind { IncompatibleVersion, UnexpectedRole } kind;
    std::uint32_t peer = 0, min_supported = min_supported_protocol_version;  // IncompatibleVersion
    Role expected = Role::Brain, got = Role::Brain;                          // UnexpectedRole
    // "peer protocol version 0 below minimum supported 1",
    // "expected peer role Brain, got Broker"
    std::string text() const;
};

// The frame as bytes: length prefix and compact body. Fails (invalid data) when
// the envelope cannot be written or its body exceeds the frame limit.
std::expected<std::string, IoError> encode_frame(const Envelope& envelope);
// One envelope from a frame body. Unknown keys are ignored, a repeated envelope
// key is refused, a repeated key inside the payload keeps its last value.
std::expected<Envelope, IoError> decode_envelope(std::string_view body);

// Reads the next frame. With a deadline, fails with a timed-out error when the
// frame has not arrived in full by then. End of stream gives UnexpectedEof. The
// body is taken as it arrives (`proto::limits::frame_read_chunk` at a time), so
// the announced length costs nothing until its bytes come; a length above
// `proto::limits::frame_bytes` is refused unread.
std::expected<Envelope, IoError> read_frame(const StreamEnd& from, std::optional<Deadline> deadline = {});
// A frame as a reader that also takes binary frames gives it.
using AnyFrame = std::variant<Envelope, BinaryFrame>;

// Frames taken from bytes as they come, for a reader that waits on its own
// thread with a deadline: a wait that ends mid-frame leaves the part read here
// for the next read, so the stream never loses its place.
class FrameBuffer {
  public:
    // A reader of JSON frames only: a length with the binary mark is a claim
    // past the frame limit, as it always was.
    FrameBuffer() = default;
    // A reader that also takes binary frames (binary_frame.hpp): the broker's
    // reader of its clients, and a client's that may ask for them.
    static FrameBuffer with_binary();

    // Reads once from `from` (which has bytes or its end waiting), at most one
    // read chunk; false at end of stream.
    std::expected<bool, IoError> fill(const StreamEnd& from);
    // Takes bytes as a read would have: a stream made in memory.
    void append(std::string_view bytes);
    // The next whole JSON frame, none until one is in; a length above the
    // frame limit fails at once, and so does a binary frame.
    std::optional<std::expected<Envelope, IoError>> next();
    // The next whole frame of either form, none until one is in. A length past
    // its form's limit, or a binary one shorter than its head, fails from the
    // prefix alone. A binary frame's bytes are valid until the next fill or append.
    std::optional<std::expected<AnyFrame, IoError>> next_any();
    // Drops the next whole frame unread when it is a JSON frame of `kind` in
    // the form the writer gives every frame (version, then kind), for a reader
    // that discards that answer: true when dropped, false when the next frame
    // is another (left for `next`), none until one is in.
    std::optional<bool> skip_kind(std::string_view kind);

  private:
    std::string bytes_;
    std::size_t start_ = 0;  // where the first unread frame begins
    bool binary_ = false;
};

// Writes one frame; an oversized body is refused before a byte is sent.
std::expected<void, IoError> write_frame(const StreamEnd& to, const Envelope& envelope);

// The client's first frame; nothing is read back.
std::expected<void, IoError> send_hello(const StreamEnd& to, Role own_role);
// The server's first read: a hello of the expected role, or an invalid-data error.
// With a deadline, a hello that has not arrived in full by then is a timed-out error.
std::expected<Hello, IoError> recv_hello(const StreamEnd& from, Role expected,
                                         std::optional<Deadline> deadline = {});
std::expected<void, FrameError> check_hello(const Hello& hello, Role expected);

// The text a quoted string has in JSON: "spawn" → "\"spawn\"".
std::string json_quoted(std::string_view text);

}  // namespace vyn::wire

template <>
struct vyn::proto::EnumWords<vyn::wire::Role> {
    using Role = vyn::wire::Role;
    static constexpr std::array words{
        std::pair{Role::Broker, std::string_view("broker")},
        std::pair{Role::Brain, std::string_view("brain")},
    };
};

template <>
struct vyn::proto::Codec<vyn::wire::Hello> {
    using Hello = vyn::wire::Hello;
    static constexpr auto fields = std::tuple{
        field("protocol_version", &Hello::protocol_version, always, required),
        field("role", &Hello::role, always, required),
    };
};
