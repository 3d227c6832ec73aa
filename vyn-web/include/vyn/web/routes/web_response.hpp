#pragma once
// The route decision of the local web view and the answers it is finished
// into: a ready answer, a file (served with one byte range at most) or an
// order to forward the request to the node that owns it. Also the decoding of
// one path segment, the redirects of the node-prefixed URLs, the plain text
// and static answers and the page of a node that cannot be reached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyn/web/http/http_message.hpp"

namespace vyn::web {

// The owner of a request: its label as the path wrote it (decoded) and its node id.
struct ProxyOrder {
    std::string label;
    std::string node;
    bool operator==(const ProxyOrder&) const = default;
};

namespace route {
struct Ready {
    HttpResponse response;
};
struct File {
    std::filesystem::path path;
    std::string content_type;
};
struct Proxy {
    ProxyOrder order;
};
}  // namespace route
using WebRoute = std::variant<route::Ready, route::File, route::Proxy>;

// A Range header read against a file's length.
struct ByteRange {
    enum class Kind { Full, Span, Unsatisfiable } kind = Kind::Full;
    std::uint64_t start = 0, end = 0;  // Span: inclusive
    bool operator==(const ByteRange&) const = default;
};

struct RangePlan {
    std::uint16_t status = 200;
    std::string content_type;
    std::optional<std::string> content_range;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const RangePlan&) const = default;
};

// The one plain name a raw path segment stands for: none when it is empty,
// holds an encoded slash, fails the docs sanitizer or is more than one component.
std::optional<std::string> decode_one_segment(std::string_view segment);

// Ready as it is; File through file_response; Proxy as the 502 of a listener
// that has no daemon to forward through.
HttpResponse finish_route(WebRoute route, bool head, const std::optional<std::string>& range);

// A file's answer under its Range header: 200, 206 or 416 with the plan's
// headers. The span is streamed from the open file, never held whole; a HEAD
// or an empty span reads nothing. 404 "NOT_FOUND: served resource <name>"
// when it is missing, 500 READ_FAIL when it cannot be opened or measured.
HttpResponse file_response(const std::filesystem::path& path, std::string_view content_type, bool head,
                           const std::optional<std::string>& range);

ByteRange parse_byte_range(std::uint64_t length, const std::optional<std::string>& range);
RangePlan range_plan(std::uint64_t length, std::string_view content_type,
                     const std::optional<std::string>& range);
// content-type, content-length, and content-range when the plan has one.
std::vector<HttpHeader> range_plan_headers(const RangePlan& plan);

// The status, content-type and the body's content-length (kept for a HEAD,
// which gets no body).
HttpResponse web_static_response(std::uint16_t status, std::string_view content_type, std::string body,
                                 bool head);
HttpResponse web_text_response(std::uint16_t status, std::string body, bool head);

// 302 with one location header (the query appended after "?" as received)
// and an empty body.
HttpResponse redirect_response(std::string_view location, const std::optional<std::string>& query);
// "/<name lower-cased, encoded as one segment>/"
HttpResponse redirect_to_node_root(std::string_view name, const std::optional<std::string>& query);
// "/" + the path without its leading slashes + "/"
HttpResponse redirect_with_slash(std::string_view path, const std::optional<std::string>& query);

// 502 "NODE_UNAVAILABLE: <label>: <reason>"
HttpResponse node_unavailable_response(std::string_view label, std::string_view reason, bool head);
inline constexpr std::string_view no_daemon_to_proxy_text = "this listener has no daemon to proxy through";

// A to Z lowered, every other byte kept.
std::string ascii_lower(std::string_view text);
// ASCII letters, digits and "-._~" kept, every other byte %XX in upper-case hex.
std::string percent_encode_segment(std::string_view text);

}  // namespace vyn::web
