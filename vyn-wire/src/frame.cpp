#include "vyn/wire/frame.hpp"

#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace vyn::wire {

namespace {

// The document reader with one addition: a key repeated at the envelope's own
// level stops the parse. Deeper repeats keep their last value, as the reader
// does anyway. (A parse callback would do the same at several times the cost.)
class EnvelopeReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  public:
    explicit EnvelopeReader(nlohmann::json& root) : Base(root, true) {}
    bool start_object(std::size_t n) {
        ++depth_;
        return Base::start_object(n);
    }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        ++depth_;
        return Base::start_array(n);
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool key(std::string& k) {
        if (depth_ == 1 && !top_keys_.insert(k).second) {
            repeated_ = k;
            return false;
        }
        return Base::key(k);
    }
    const std::optional<std::string>& repeated() const { return repeated_; }

  private:
    int depth_ = 0;
    std::unordered_set<std::string> top_keys_;
    std::optional<std::string> repeated_;
};

// The reader's message without its "[json.exception...]" tag and without the
// excerpt of input it quotes: a payload may carry a code or a ticket.
std::string reader_message(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (text.starts_with("[json.exception.")) {
        auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    if (auto excerpt = text.find("; last read: "); excerpt != std::string::npos) text.erase(excerpt);
    return text;
}

// A parsed (map-ordered) value turned into the ordered form without a second
// parse: keys are unique already, so they are appended without the ordered map's
// linear duplicate search, which would make a large object quadratic.
Json to_ordered(nlohmann::json&& in) {
    switch (in.type()) {
        case nlohmann::json::value_t::object: {
            auto& src = in.get_ref<nlohmann::json::object_t&>();
            Json out = Json::object();
            auto& dst = out.get_ref<Json::object_t&>();
            dst.reserve(src.size());
            while (!src.empty()) {
                auto node = src.extract(src.begin());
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
    return Json(nullptr);
}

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

std::string FrameError::text() const {
    if (kind == Kind::IncompatibleVersion)
        return fmt::format("peer protocol version {} below minimum supported {}", peer, min_supported);
    return fmt::format("expected peer role {}, got {}", role_name(expected), role_name(got));
}

std::string json_quoted(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
        buffer += Json(envelope.kind).dump();
        buffer += ",\"payload\":";
        nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(buffer), ' ');
        writer.dump(envelope.payload, false, false, 0);
        buffer += '}';
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(IoError::invalid_data(reader_message(e)));
    }
    std::size_t body = buffer.size() - 4;
    if (body > max_frame_len) return std::unexpected(too_large(body));
    auto n = static_cast<std::uint32_t>(body);
    buffer[0] = static_cast<char>(n >> 24);
    buffer[1] = static_cast<char>(n >> 16);
    buffer[2] = static_cast<char>(n >> 8);
    buffer[3] = static_cast<char>(n);
    return buffer;
}

std::expected<Envelope, IoError> decode_envelope(std::string_view body) {
    nlohmann::json doc;
    try {
        EnvelopeReader reader(doc);
        bool whole = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
        if (reader.repeated())
            return std::unexpected(
                IoError::invalid_data(fmt::format("duplicate field `{}`", *reader.repeated())));
        if (!whole) return std::unexpected(IoError::invalid_data("invalid JSON document"));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(IoError::invalid_data(reader_message(e)));
    }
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
    if (auto payload = doc.find("payload"); payload != doc.end())
        envelope.payload = to_ordered(std::move(*payload));
    return envelope;
}

std::expected<Envelope, IoError> read_frame(const StreamEnd& from, std::optional<Deadline> deadline) {
    std::byte head[4];
    if (auto got = read_exact(from, head, 4, deadline); !got) return std::unexpected(std::move(got.error()));
    std::uint32_t n =
        (std::to_integer<std::uint32_t>(head[0]) << 24) | (std::to_integer<std::uint32_t>(head[1]) << 16) |
        (std::to_integer<std::uint32_t>(head[2]) << 8) | std::to_integer<std::uint32_t>(head[3]);
    if (n > max_frame_len) return std::unexpected(too_large(n));
    std::string body(n, '\0');
    if (auto got = read_exact(from, reinterpret_cast<std::byte*>(body.data()), n, deadline); !got)
        return std::unexpected(std::move(got.error()));
    return decode_envelope(body);
}

std::expected<void, IoError> write_frame(const StreamEnd& to, const Envelope& envelope) {
    auto frame = encode_frame(envelope);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return to.socket().write_all(std::as_bytes(std::span(*frame)), {});
}

std::expected<void, IoError> send_hello(const StreamEnd& to, Role own_role) {
    return write_frame(to, envelope_new("hello", encode_record(Hello{wire_protocol_version, own_role})));
}

std::expected<Hello, IoError> recv_hello(const StreamEnd& from, Role expected) {
    auto frame = read_frame(from);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (frame->kind != "hello")
        return std::unexpected(
            IoError::invalid_data("expected hello frame, got kind " + json_quoted(frame->kind)));
    auto hello = decode_record<Hello>(frame->payload);
    if (!hello) return std::unexpected(IoError::invalid_data(hello.error().text()));
    if (auto checked = check_hello(*hello, expected); !checked)
        return std::unexpected(IoError::invalid_data(checked.error().text()));
    return *hello;
}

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
