#pragma once
// The records of the two web exchanges between nodes, one stream each. A
// fetch: the asker writes Web; the owner answers WebReply, WebChunks and
// WebDone, or one WebErr. A serve-for: the asker writes ServeFor; the owner
// answers ServeForReply or one WebErr. Also the owner's reading of the
// stream's first line, and the WebErr texts owners send.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/record_error.hpp"

namespace vyn::net::webmsg {

// A GET (or HEAD) that the asker's web view forwards: `path` starts with "/"
// and its first segment names the owning node.
struct Web {
    std::string path;
    std::optional<std::string> query;  // without the "?"
    bool head = false;
    std::optional<std::string> range;  // the request's Range header
    bool operator==(const Web&) const = default;
};

struct ServeFor {
    std::string path;      // absolute on the owning node
    std::string audience;  // the endpoint the entry is served for
    std::uint64_t ttl_ms = 0;
    std::optional<std::string> origin;  // the message that names the file
    bool operator==(const ServeFor&) const = default;
};

struct ServeForReply {
    std::string url;
    std::string served_name;
    bool operator==(const ServeForReply&) const = default;
};

// One response header; on the wire a JSON array of exactly two strings.
struct WebHeader {
    std::string name;
    std::string value;
    bool operator==(const WebHeader&) const = default;
};

struct WebReply {
    std::uint16_t status = 0;
    std::vector<WebHeader> headers;  // in the answer's order
    bool operator==(const WebReply&) const = default;
};

// The next piece of the body (at most transfer_piece_bytes before its base64).
struct WebChunk {
    std::string data_b64;
    bool operator==(const WebChunk&) const = default;
};

struct WebDone {
    bool operator==(const WebDone&) const = default;
};

struct WebErr {
    std::string message;
    bool refused = false;  // the owner's access rules refused the asker
    bool operator==(const WebErr&) const = default;
};

using WebRecord = std::variant<Web, ServeFor, ServeForReply, WebReply, WebChunk, WebDone, WebErr>;

// The owner's reading of a web stream's first line (without its line feed):
// read as a JSON value first, so a key given twice counts with its last
// value; the other rules of a peer line hold (nesting, UTF-8, digits-only
// integers, no byte-order mark). The error names a field or the fault.
std::expected<WebRecord, proto::RecordError> web_opener_decode(std::string_view line);

// The WebErr texts owners send.
inline constexpr std::string_view web_bad_request_text =
    "WEB_BAD_REQUEST: the first record is not a web request";
inline constexpr std::string_view web_node_unknown_text =
    "WEB_NODE_UNKNOWN: the owning node has no hostname to serve under";
// Ends in one line feed.
inline constexpr std::string_view web_access_denied_text =
    "ACCESS_DENIED: WEB: the owning node's access rules refuse this request\n";
inline constexpr std::string_view serve_for_path_text =
    "SERVE_FOR_PATH: a relative path has no anchor on this node";
inline constexpr std::string_view serve_for_unexpected_text =
    "SERVE_FOR_UNEXPECTED: the registry answered something else";
std::string serve_for_missing_text(std::string_view path);  // "SERVE_FOR_MISSING: <path>"
std::string serve_for_failed_text(std::string_view error);  // "SERVE_FOR_FAILED: <error>"
std::string docs_port_failed_text(std::string_view error);  // "DOCS_PORT_DISCOVERY_FAILED: <error>"

}  // namespace vyn::net::webmsg

VYN_NDJSON_EXTERN(vyn::net::webmsg::WebRecord);
