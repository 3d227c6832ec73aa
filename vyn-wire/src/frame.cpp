/*
 * Turns envelopes into frames of a four-byte big-endian length followed by a JSON body, and back
 * again. Outgoing frames are built whole by `encode_frame` and then written in one go. Incoming
 * ones take one of two paths: `read_frame` pulls exactly one frame off the socket, while a
 * `FrameBuffer` gathers bytes through `fill` or `append` and hands out whatever frames are
 * complete. Both paths end in `decode_envelope`. In the buffer, `start_` marks how far frames have
 * been consumed; taking a frame moves it, and the bytes before it are dropped only when more are
 * about to be added.
 */
#include "vyn/wire/frame.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"

namespace vyn::wire {

namespace {

// The serialiser's message without its "[json.exception...]" tag.
std::string writer_message(const nlohmann::json::exception& e) {
    // For example, "[json.exception.type_error.316] invalid UTF-8 byte" becomes "invalid UTF-8
    // byte". A message without the closing "] " is returned whole.
    std::string text = e.what();
    if (text.starts_with("[json.exception.")) {
        auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

// A parsed (map-ordered) value turned into the ordered form without a second
// parse: keys are unique already, so they are appended without the ordered map's
// linear duplicate search, which would make a large object quadratic. The
// recursion is as deep as the document, which the reader has bounded.
Json to_ordered(nlohmann::json&& in) {
    // The order that results is the sorted one of the source map, not the sender's: {"b":1,"a":2}
    // comes out with "a" first.
    switch (in.type()) {
        case nlohmann::json::value_t::object: {
            auto& src = in.get_ref<nlohmann::json::object_t&>();
            Json out = Json::object();
            auto& dst = out.get_ref<Json::object_t&>();
            dst.reserve(src.size());
            while (!src.empty()) {
                // Map keys are const in place; extracting the node is what lets the key be moved
                // instead of copied. It also shrinks `src`, which ends the loop.
                auto node = src.extract(src.begin());
                // Naming `Container` reaches the underlying vector's `emplace_back`, past the
                // ordered map's own insertion and its search for an equal key.
                dst.Container::emplace_back(std::move(node.key()), to_ordered(std::move(node.mapped())));
            }
            return out;
        }
        case nlohmann::json::value_t::array: {
            auto& src = in.get_ref<nlohmann::json::array_t&>();
            Json out = Json::array();
            auto& dst = out.get_ref<Json::array_t&>();
            dst.reserve(src.size());
            for (auto& item : src)
                dst.push_back(to_ordered(std::move(item)));
            return out;
        }
        case nlohmann::json::value_t::string:
            return Json(std::move(in.get_ref<std::string&>()));
        case nlohmann::json::value_t::boolean:
            return Json(in.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Json(in.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return Json(in.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return Json(in.get<double>());
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::null:
            return Json(nullptr);
    }
    // The switch has no default, so this return covers a type value outside the listed ones.
    return Json(nullptr);
}

// One read may deliver fewer bytes than asked for, so it loops until `size` are in. A stream that
// ends first is an error, even when it ends before the first byte.
std::expected<void, IoError> read_exact(const StreamEnd& from, std::byte* data, std::size_t size,
                                        std::optional<Deadline> deadline) {
    std::size_t done = 0;
    while (done < size) {
        auto n = from.socket().read_some(std::span(data + done, size - done), deadline);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return std::unexpected(IoError::unexpected_eof());
        done += *n;
    }
    return {};
}

IoError too_large(std::uint64_t size) {
    return IoError::invalid_data(fmt::format("frame too large: {} bytes", size));
}

}  // namespace

Envelope envelope_new(std::string kind, Json payload) {
    return Envelope{wire_protocol_version, std::move(kind), std::move(payload)};
}

std::string_view role_name(Role role) {
    return role == Role::Broker ? "Broker" : "Brain";
}

// Only the fields that belong to the kind are printed: the two versions for IncompatibleVersion,
// the two roles otherwise.
std::string FrameError::text() const {
    if (kind == Kind::IncompatibleVersion)
        return fmt::format("peer protocol version {} below minimum supported {}", peer, min_supported);
    return fmt::format("expected peer role {}, got {}", role_name(expected), role_name(got));
}

// Bytes that are not valid UTF-8 are replaced instead of making `dump` throw, so a peer's text can
// be put into an error message without a try block.
std::string json_quoted(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The field order and the lack of spaces matter beyond this function: `skip_kind` matches these
// very bytes. Changing the layout here makes it stop recognising frames, which then all go through
// the full parse.
std::expected<std::string, IoError> encode_frame(const Envelope& envelope) {
    // Serialised straight into the one buffer that is sent, behind room for the
    // length, so the length is known before anything goes out.
    std::string buffer;
    buffer.reserve(128);
    buffer.append(4, '\0');
    try {
        buffer += "{\"protocol_version\":";
        buffer += std::to_string(envelope.protocol_version);
        buffer += ",\"kind\":";
        // Dumping through Json adds the quotes and escapes. Invalid UTF-8 here or in the payload
        // throws and comes back as an invalid_data error.
        buffer += Json(envelope.kind).dump();
        buffer += ",\"payload\":";
        // This serialiser lives in the library's `detail` namespace, outside its public interface,
        // so recheck this call when the library is upgraded. It appends to `buffer` directly,
        // which `dump` could not do without a second string.
        nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(buffer), ' ');
        writer.dump(envelope.payload, false, false, 0);
        buffer += '}';
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(IoError::invalid_data(writer_message(e)));
    }
    // The length counts the body without its own four bytes. A body of 300 bytes gives the prefix
    // 0, 0, 1, 44 (256 + 44) and a buffer of 304.
    std::size_t body = buffer.size() - 4;
    if (body > proto::limits::frame_bytes) return std::unexpected(too_large(body));
    auto n = static_cast<std::uint32_t>(body);
    buffer[0] = static_cast<char>(n >> 24);
    buffer[1] = static_cast<char>(n >> 16);
    buffer[2] = static_cast<char>(n >> 8);
    buffer[3] = static_cast<char>(n);
    return buffer;
}

// Fields other than the three read here are ignored. The version is checked only for being a
// number that fits; whether it is recent enough is decided by `check_hello`.
std::expected<Envelope, IoError> decode_envelope(std::string_view body) {
    // Parsed into the sorted map, which takes each key in logarithmic time; the
    // payload becomes the ordered form in one pass below.
    auto read = proto::json_read<nlohmann::json>(body, {proto::DuplicateKeys::RefusedAtTop});
    if (!read) {
        const auto& error = read.error();
        if (error.kind == proto::JsonReadError::Kind::DuplicateKey)
            return std::unexpected(IoError::invalid_data(fmt::format("duplicate field `{}`", error.detail)));
        // A payload may carry a code or a ticket: the message quotes none of it.
        return std::unexpected(IoError::invalid_data(error.text_without_input()));
    }
    nlohmann::json& doc = *read;
    if (!doc.is_object()) return std::unexpected(IoError::invalid_data("expected an envelope object"));
    Envelope envelope;
    auto version = doc.find("protocol_version");
    if (version == doc.end())
        return std::unexpected(IoError::invalid_data("missing field `protocol_version`"));
    auto v = proto::codec::read_value<std::uint32_t>(*version);
    if (!v)
        return std::unexpected(IoError::invalid_data(std::move(v.error()).under("protocol_version").text()));
    envelope.protocol_version = *v;
    auto kind = doc.find("kind");
    if (kind == doc.end()) return std::unexpected(IoError::invalid_data("missing field `kind`"));
    if (!kind->is_string()) return std::unexpected(IoError::invalid_data("field `kind`: expected a string"));
    envelope.kind = std::move(kind->get_ref<std::string&>());
    // The payload is optional: without it the envelope keeps its default one and decoding still
    // succeeds.
    if (auto payload = doc.find("payload"); payload != doc.end())
        envelope.payload = to_ordered(std::move(*payload));
    return envelope;
}

// Never asks the socket for more than the current frame, so bytes of a following frame stay there
// for the next reader. A length of zero skips the loop and passes an empty body on to the decoder.
std::expected<Envelope, IoError> read_frame(const StreamEnd& from, std::optional<Deadline> deadline) {
    std::byte head[4];
    if (auto got = read_exact(from, head, 4, deadline); !got) return std::unexpected(std::move(got.error()));
    std::uint32_t n =
        (std::to_integer<std::uint32_t>(head[0]) << 24) | (std::to_integer<std::uint32_t>(head[1]) << 16) |
        (std::to_integer<std::uint32_t>(head[2]) << 8) | std::to_integer<std::uint32_t>(head[3]);
    if (n > proto::limits::frame_bytes) return std::unexpected(too_large(n));
    // The prefix is only the peer's claim: the buffer grows with the bytes that
    // come (the string's own doubling keeps that linear), never to the claim
    // ahead of them.
    std::string body;
    body.reserve(std::min<std::size_t>(n, proto::limits::frame_read_chunk));
    while (body.size() < n) {
        const std::size_t have = body.size();
        const std::size_t want = std::min<std::size_t>(n - have, proto::limits::frame_read_chunk);
        // Grown to receive the read, then cut back to what came. With 300 bytes claimed and 200
        // arriving, the body goes to 300, back to 200, and the next round asks for the missing
        // 100.
        body.resize(have + want);
        auto got =
            from.socket().read_some(std::as_writable_bytes(std::span(body.data() + have, want)), deadline);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return std::unexpected(IoError::unexpected_eof());
        body.resize(have + *got);
    }
    return decode_envelope(body);
}

// Makes one read without a deadline. True means bytes were added, though not necessarily a whole
// frame; false means the stream has ended.
std::expected<bool, IoError> FrameBuffer::fill(const StreamEnd& from) {
    // What was taken goes before the buffer grows, so it holds at most one frame and a chunk.
    if (start_ > 0) {
        bytes_.erase(0, start_);
        start_ = 0;
    }
    const std::size_t have = bytes_.size();
    // The chunk is read into place: a plain resize would first zero it, 64 KiB
    // per read, most of it for a frame of a hundred bytes.
    std::expected<std::size_t, IoError> got = 0;
    bytes_.resize_and_overwrite(have + proto::limits::frame_read_chunk, [&](char* data, std::size_t) {
        got = from.socket().read_some(
            std::as_writable_bytes(std::span(data + have, proto::limits::frame_read_chunk)), std::nullopt);
        // The returned value becomes the string's new length. On an error or at the end of the
        // stream that is `have`, so a partly received frame is kept as it was.
        return have + (got ? *got : 0);
    });
    if (!got) return std::unexpected(std::move(got.error()));
    return *got > 0;
}

// With `binary_` set, `next_any` treats the mark bit in a length as announcing a binary frame;
// without it, the length is taken as a plain number and held against the JSON limit.
FrameBuffer FrameBuffer::with_binary() {
    FrameBuffer buffer;
    buffer.binary_ = true;
    return buffer;
}

// Feeds in bytes that were obtained elsewhere, dropping the consumed ones first just as `fill`
// does.
void FrameBuffer::append(std::string_view bytes) {
    if (start_ > 0) {
        bytes_.erase(0, start_);
        start_ = 0;
    }
    bytes_.append(bytes);
}

// An empty optional means more bytes are needed and is not a failure. A binary frame met here has
// already been consumed by `next_any` when the error is returned.
std::optional<std::expected<Envelope, IoError>> FrameBuffer::next() {
    auto frame = next_any();
    if (!frame) return std::nullopt;
    if (!*frame) return std::unexpected(std::move(frame->error()));
    if (auto* envelope = std::get_if<Envelope>(&**frame)) return std::move(*envelope);
    return std::unexpected(IoError::invalid_data("a binary frame where a JSON one was due"));
}

namespace {

// The big-endian length a frame starts with, once its four bytes are in.
std::optional<std::uint32_t> length_prefix(std::string_view rest) {
    if (rest.size() < 4) return std::nullopt;
    // The step through unsigned char keeps a byte such as 0xC8 at 200; a signed char would widen
    // to a negative number and set all the higher bits.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rest[i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

}  // namespace

// Call it repeatedly after each `fill` or `append` until it returns an empty optional, since one
// read can bring several frames.
std::optional<std::expected<AnyFrame, IoError>> FrameBuffer::next_any() {
    const std::string_view rest = std::string_view(bytes_).substr(start_);
    const auto prefix = length_prefix(rest);
    if (!prefix) return std::nullopt;
    const std::uint32_t n = *prefix;
    if (binary_ && (n & binary_frame_mark) != 0) {
        const std::uint32_t body = n & ~binary_frame_mark;
        // Both size checks need only the prefix, so a bad length is refused at once instead of
        // waiting for its body. They leave `start_` alone, and a further call meets the same
        // error.
        if (body > proto::limits::binary_frame_bytes)
            return std::unexpected(IoError::invalid_data(fmt::format("binary frame too large: {} bytes", body)));
        if (body < binary_frame_head)
            return std::unexpected(IoError::invalid_data(fmt::format("binary frame too short: {} bytes", body)));
        // `length_prefix` has made sure of at least four bytes, so the subtraction cannot wrap.
        if (rest.size() - 4 < body) return std::nullopt;
        auto frame = binary_frame_decode(rest.substr(4, body));
        // Moved before the result is looked at: a frame that fails to decode is consumed too, and
        // the next call starts at the one after it.
        start_ += 4 + body;
        if (!frame) return std::unexpected(std::move(frame.error()));
        return AnyFrame(*frame);
    }
    if (n > proto::limits::frame_bytes) return std::unexpected(too_large(n));
    if (rest.size() - 4 < n) return std::nullopt;
    auto envelope = decode_envelope(rest.substr(4, n));
    start_ += 4 + n;
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    return AnyFrame(std::move(*envelope));
}

// Drops the next frame without parsing it if it is of the given kind. True means it was dropped,
// an empty optional that it is not all here yet, and false that `next_any` should take it; in the
// last two cases `start_` has not moved.
std::optional<bool> FrameBuffer::skip_kind(std::string_view kind) {
    const std::string_view rest = std::string_view(bytes_).substr(start_);
    const auto prefix = length_prefix(rest);
    if (!prefix) return std::nullopt;
    const std::uint32_t n = *prefix;
    // A binary frame or an oversized length is `next_any`'s to take or refuse.
    if ((n & binary_frame_mark) != 0 || n > proto::limits::frame_bytes) return false;
    if (rest.size() - 4 < n) return std::nullopt;
    std::string_view body = rest.substr(4, n);
    constexpr std::string_view head = "{\"protocol_version\":";
    if (!body.starts_with(head)) return false;
    body.remove_prefix(head.size());
    std::size_t digits = 0;
    while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') ++digits;
    if (digits == 0) return false;
    body.remove_prefix(digits);
    constexpr std::string_view before_kind = ",\"kind\":\"";
    constexpr std::string_view after_kind = "\",";
    if (!body.starts_with(before_kind)) return false;
    body.remove_prefix(before_kind.size());
    // The kind is compared with the raw bytes, with no unescaping. The quote and comma required
    // after it keep "ping" from matching a frame of kind "pings".
    if (!body.starts_with(kind)) return false;
    body.remove_prefix(kind.size());
    if (!body.starts_with(after_kind) || !body.ends_with('}')) return false;
    start_ += 4 + n;
    return true;
}

// Encoding finishes before the first byte is written, so an envelope that cannot be encoded leaves
// the stream untouched.
std::expected<void, IoError> write_frame(const StreamEnd& to, const Envelope& envelope) {
    auto frame = encode_frame(envelope);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return to.socket().write_all(std::as_bytes(std::span(*frame)), {});
}

std::expected<void, IoError> send_hello(const StreamEnd& to, Role own_role) {
    return write_frame(to, envelope_of<kind::Hello>(Hello{wire_protocol_version, own_role}));
}

std::expected<Hello, IoError> recv_hello(const StreamEnd& from, Role expected,
                                         std::optional<Deadline> deadline) {
    auto frame = read_frame(from, deadline);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // The kind is tested before the payload is decoded, so a different frame is reported by its
    // kind and not as a malformed hello.
    if (frame->kind != kind::Hello::word)
        return std::unexpected(
            IoError::invalid_data("expected hello frame, got kind " + json_quoted(frame->kind)));
    auto hello = decode_record<Hello>(frame->payload);
    if (!hello) return std::unexpected(IoError::invalid_data(hello.error().text()));
    if (auto checked = check_hello(*hello, expected); !checked)
        return std::unexpected(IoError::invalid_data(checked.error().text()));
    return *hello;
}

// The version is judged first, so a peer that is both too old and in the wrong role is told about
// the version. Only a lower bound applies: newer versions pass.
std::expected<void, FrameError> check_hello(const Hello& hello, Role expected) {
    if (hello.protocol_version < min_supported_protocol_version)
        return std::unexpected(FrameError{FrameError::Kind::IncompatibleVersion, hello.protocol_version,
                                          min_supported_protocol_version, expected, hello.role});
    if (hello.role != expected)
        return std::unexpected(FrameError{FrameError::Kind::UnexpectedRole, 0, min_supported_protocol_version,
                                          expected, hello.role});
    return {};
}

}  // namespace vyn::wire
