/*
 * Defines how the web message records look as JSON and how a stream's opening line is read. The
 * Codec specialisations map struct fields to keys, and TaggedUnion picks the record type from the
 * "kind" word. The field lists and words are shared by encoding and decoding, so a changed key or
 * word changes both directions and no longer matches a peer that uses the old one. Only the opener
 * goes through web_opener_decode, which is more lenient about repeated keys.
 */
#include "vyn/net/webmsg/web_records.hpp"

#include <array>

#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::proto {

template <>
struct ValueCodec<net::webmsg::WebHeader> {
    // A header travels as a pair and not as an object, for example ["content-type","text/html"].
    // Pairs in a list keep their order and allow the same name twice.
    static void write(Json& out, const net::webmsg::WebHeader& header) {
        out = Json::array({header.name, header.value});
    }
    template <class J>
    static std::expected<net::webmsg::WebHeader, RecordError> read(const J& in) {
        // The size must be exactly two, which also makes the reads of in[0] and in[1] valid. A
        // number as value is refused and not converted.
        if (!in.is_array() || in.size() != 2 || !in[0].is_string() || !in[1].is_string())
            return std::unexpected(RecordError::invalid("expected an array of two strings"));
        return net::webmsg::WebHeader{in[0].template get<std::string>(), in[1].template get<std::string>()};
    }
};

// Null stands for a missing key here: `query: null` is no query and
// `head: null` a GET, while a null `path` is still a missing path.
template <>
struct Codec<net::webmsg::Web> {
    using R = net::webmsg::Web;
    static constexpr bool null_reads_as_absent = true;
    // Only path must be present. {"kind":"web","path":"/a"} reads as a GET without query or range;
    // when written, head appears even if false, while an unset query or range is left out.
    static constexpr auto fields = std::tuple{
        field("path", &R::path, always, required),
        field("query", &R::query, omitted, default_none),
        field("head", &R::head, always, default_value(false)),
        field("range", &R::range, omitted, default_none),
    };
};

template <>
struct Codec<net::webmsg::ServeFor> {
    using R = net::webmsg::ServeFor;
    static constexpr auto fields = std::tuple{
        field("path", &R::path, always, required),
        field("audience", &R::audience, always, required),
        field("ttl_ms", &R::ttl_ms, always, required),
        field("origin", &R::origin, omitted, default_none),
    };
};

template <>
struct Codec<net::webmsg::ServeForReply> {
    using R = net::webmsg::ServeForReply;
    static constexpr auto fields = std::tuple{
        field("url", &R::url, always, required),
        field("served_name", &R::served_name, always, required),
    };
};

template <>
struct Codec<net::webmsg::WebReply> {
    using R = net::webmsg::WebReply;
    static constexpr auto fields = std::tuple{
        field("status", &R::status, always, required),
        field("headers", &R::headers, always, required),
    };
};

template <>
struct Codec<net::webmsg::WebChunk> {
    using R = net::webmsg::WebChunk;
    // The body bytes are carried as base64 because a JSON string cannot hold arbitrary bytes. The
    // codec takes the field as plain text; WebFetch decodes it and fails the fetch if that goes
    // wrong.
    static constexpr auto fields = std::tuple{
        field("data_b64", &R::data_b64, always, required),
    };
};

template <>
struct Codec<net::webmsg::WebDone> {
    // No fields: the "kind" word alone carries the meaning that the body is complete.
    static constexpr auto fields = std::tuple{};
};

template <>
struct Codec<net::webmsg::WebErr> {
    using R = net::webmsg::WebErr;
    static constexpr bool null_reads_as_absent = true;
    // An error without refused, or with null there, reads as an ordinary failure, so a refusal has
    // to be stated outright.
    static constexpr auto fields = std::tuple{
        field("message", &R::message, always, required),
        field("refused", &R::refused, always, default_value(false)),
    };
};

template <>
struct TaggedUnion<net::webmsg::WebRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::webmsg::WebRecord>(
        kind<net::webmsg::Web>("web"), kind<net::webmsg::ServeFor>("serve_for"),
        kind<net::webmsg::ServeForReply>("serve_for_reply"), kind<net::webmsg::WebReply>("web_reply"),
        kind<net::webmsg::WebChunk>("web_chunk"), kind<net::webmsg::WebDone>("web_done"),
        kind<net::webmsg::WebErr>("web_err"));
};

}  // namespace vyn::proto

// Stands after the specialisations above, since C++ requires a specialisation to be declared
// before the first use that would instantiate it.
VYN_NDJSON_RECORD(vyn::net::webmsg::WebRecord);

namespace vyn::net::webmsg {

// For example, {"kind":"web","path":"/a","path":"/b"} opens a fetch of "/b". The result may be any
// WebRecord kind; web_serve_stream decides which ones may open a stream.
std::expected<WebRecord, proto::RecordError> web_opener_decode(std::string_view line) {
    // The listed repeats are let go: the opener keeps each key's last value.
    auto document = store::parse_peer_line_with_repeats(line);
    if (!document) return std::unexpected(proto::RecordError::invalid(document.error().text_without_input()));
    return proto::decode_value<WebRecord>(document->value);
}

std::string serve_for_missing_text(std::string_view path) {
    return "SERVE_FOR_MISSING: " + std::string(path);
}

std::string serve_for_failed_text(std::string_view error) {
    return "SERVE_FOR_FAILED: " + std::string(error);
}

std::string docs_port_failed_text(std::string_view error) {
    return "DOCS_PORT_DISCOVERY_FAILED: " + std::string(error);
}

}  // namespace vyn::net::webmsg
