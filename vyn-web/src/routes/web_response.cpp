/*
 * Builds the HTTP responses that the routes share: text and static replies, redirects, and files
 * with byte ranges. finish_route turns a routing decision into a response, and for a file it goes
 * through file_response, range_plan and parse_byte_range to settle status, headers and the slice
 * to send. The path helpers here define what counts as one decoded segment and how names are
 * folded to lower case.
 */
#include "vyn/web/routes/web_response.hpp"

#include <charconv>

#include <fmt/format.h>

#include "vyn/store/serving/served_names.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/web/docs/docs_root.hpp"

namespace vyn::web {

namespace {

std::string_view range_trim(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Accepts plain decimal digits only. from_chars takes no leading space or plus sign, a minus sign
// fails for an unsigned type, trailing text leaves p short of end, and a value beyond 64 bits sets
// ec.
std::optional<std::uint64_t> range_number(std::string_view text) {
    std::uint64_t n = 0;
    if (text.empty()) return std::nullopt;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || p != end) return std::nullopt;
    return n;
}

}  // namespace

// Changes A to Z only, whatever the locale, so the bytes of non-ASCII UTF-8 names stay intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string percent_encode_segment(std::string_view text) {
    return store::percent_encode(text);
}

// Yields nullopt unless the text is exactly one non-empty segment. An encoded slash is looked for
// in the raw text, since after decoding it could no longer be told from a separator.
std::optional<std::string> decode_one_segment(std::string_view segment) {
    if (segment.empty()) return std::nullopt;
    if (segment.find("%2F") != std::string_view::npos || segment.find("%2f") != std::string_view::npos)
        return std::nullopt;
    auto sanitized = sanitize_docs_path(segment);
    if (!sanitized || sanitized->empty() || sanitized->find('/') != std::string::npos) return std::nullopt;
    return sanitized;
}

HttpResponse web_static_response(std::uint16_t status, std::string_view content_type, std::string body,
                                 bool head) {
    return static_response(head, status, content_type, std::move(body));
}

HttpResponse web_text_response(std::uint16_t status, std::string body, bool head) {
    return static_response(head, status, "text/plain; charset=utf-8", std::move(body));
}

HttpResponse redirect_response(std::string_view location, const std::optional<std::string>& query) {
    HttpResponse r;
    r.status = 302;
    std::string value(location);
    // The query is expected without its "?". One that is present but empty still adds a bare "?".
    if (query) value += "?" + *query;
    r.headers = {{"location", std::move(value)}};
    return r;
}

HttpResponse redirect_to_node_root(std::string_view name, const std::optional<std::string>& query) {
    return redirect_response("/" + percent_encode_segment(ascii_lower(name)) + "/", query);
}

// Leading slashes are reduced to one because a location that starts with two names a host, not a
// path. "//a/b" becomes "/a/b/".
HttpResponse redirect_with_slash(std::string_view path, const std::optional<std::string>& query) {
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return redirect_response("/" + std::string(path) + "/", query);
}

HttpResponse node_unavailable_response(std::string_view label, std::string_view reason, bool head) {
    return web_text_response(502, fmt::format("NODE_UNAVAILABLE: {}: {}\n", label, reason), head);
}

// A missing, malformed or multi-part range gives the default ByteRange instead of an error. With
// len 1000, "bytes=200-299" gives 200 to 299, "bytes=-100" gives 900 to 999, "bytes=900-5000" is
// cut to 900 to 999, and "bytes=1000-" is unsatisfiable. Both ends of a span are inclusive.
ByteRange parse_byte_range(std::uint64_t len, const std::optional<std::string>& range) {
    using K = ByteRange::Kind;
    if (!range) return {};
    std::string_view h = range_trim(*range);
    if (!h.starts_with("bytes=")) return {};
    const std::string_view s = range_trim(h.substr(6));
    if (s.find(',') != std::string_view::npos) return {};
    const auto dash = s.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view a = range_trim(s.substr(0, dash));
    const std::string_view b = range_trim(s.substr(dash + 1));
    if (a.empty()) {
        const auto n = range_number(b);
        if (!n) return {};
        // Ruling out an empty file here keeps len - 1 below from wrapping around.
        if (*n == 0 || len == 0) return {K::Unsatisfiable};
        return {K::Span, len - std::min(*n, len), len - 1};
    }
    const auto start = range_number(a);
    if (!start) return {};
    // This also covers len 0, so the len - 1 in the later returns cannot wrap.
    if (*start >= len) return {K::Unsatisfiable};
    if (b.empty()) return {K::Span, *start, len - 1};
    const auto end = range_number(b);
    // The order of the ends is checked before the end is cut to the file, so "5-2" counts as
    // malformed, not as a short span.
    if (!end || *end < *start) return {};
    return {K::Span, *start, std::min(*end, len - 1)};
}

RangePlan range_plan(std::uint64_t len, std::string_view content_type,
                     const std::optional<std::string>& range) {
    const ByteRange r = parse_byte_range(len, range);
    switch (r.kind) {
        case ByteRange::Kind::Full:
            return RangePlan{200, std::string(content_type), std::nullopt, 0, len};
        case ByteRange::Kind::Span:
            return RangePlan{206, std::string(content_type),
                             fmt::format("bytes {}-{}/{}", r.start, r.end, len), r.start,
                             r.end - r.start + 1};
        case ByteRange::Kind::Unsatisfiable:
            break;
    }
    // The total length is still reported so that the client can correct its range; the planned
    // length of 0 means no file bytes are sent.
    return RangePlan{416, "text/plain; charset=utf-8", fmt::format("bytes */{}", len), 0, 0};
}

std::vector<HttpHeader> range_plan_headers(const RangePlan& plan) {
    std::vector<HttpHeader> out{{"content-type", plan.content_type},
                                {"content-length", std::to_string(plan.length)}};
    if (plan.content_range) out.push_back({"content-range", *plan.content_range});
    return out;
}

HttpResponse file_response(const std::filesystem::path& path, std::string_view content_type, bool head,
                           const std::optional<std::string>& range) {
    auto fd = sys::open_read(path);
    if (!fd) {
        if (fd.error() == std::errc::no_such_file_or_directory)
            return web_text_response(404, "NOT_FOUND: served resource " + path.filename().string() + "\n",
                                     head);
        return web_text_response(500, "READ_FAIL: " + fd.error().message() + "\n", head);
    }
    // The size comes from the open descriptor, not the path, so size and body describe the same
    // file even if the path is replaced meanwhile.
    auto size = sys::fd_byte_size(*fd);
    if (!size) return web_text_response(500, "READ_FAIL: " + size.error().message() + "\n", head);
    const RangePlan plan = range_plan(*size, content_type, range);
    HttpResponse r;
    r.status = plan.status;
    r.headers = range_plan_headers(plan);
    // A HEAD request gets the same status and headers, with the length a GET would have. The
    // descriptor is moved into the body along with the slice to read.
    if (!head && plan.length > 0) r.body = HttpFileBody{std::move(*fd), plan.offset, plan.length};
    return r;
}

// For callers that cannot proxy: a Proxy route becomes a 502 naming the node's label. The range
// applies to File routes only, as a Ready response is already complete.
HttpResponse finish_route(WebRoute route, bool head, const std::optional<std::string>& range) {
    if (auto* ready = std::get_if<route::Ready>(&route)) return std::move(ready->response);
    if (auto* file = std::get_if<route::File>(&route))
        return file_response(file->path, file->content_type, head, range);
    return node_unavailable_response(std::get<route::Proxy>(route).order.label, no_daemon_to_proxy_text,
                                     head);
}

}  // namespace vyn::web
