/*
 * Parses the head of an HTTP/1.0 or 1.1 request from bytes that may arrive in pieces, and holds
 * small helpers for answers. HttpHeadReader::feed gathers bytes into lines and passes them to
 * take_line, which checks the request line first and then the header lines until the empty one.
 * The outcome is the reader's state, and once that is Done or Failed further bytes are not
 * consumed. feed returns how much it used, so the caller can keep what follows the head.
 */
#include "vyn/web/http/http_message.hpp"

#include <algorithm>
#include <charconv>

#include "vyn/proto/limits.hpp"

namespace vyn::web {

namespace limits = proto::limits;

namespace {

// Folds ASCII letters alone, so the result does not depend on the locale and bytes above 0x7F stay
// as they are.
char http_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A byte of a request target: visible ASCII.
bool http_target_char(unsigned char c) {
    return c > 0x20 && c < 0x7F;
}

// A byte of a header value: visible ASCII, space, tab or obs-text; no other
// control byte (CR, LF and NUL above all).
bool http_value_char(unsigned char c) {
    // The parameter is unsigned so that obs-text such as 0xE9 compares as 233; as a signed char it
    // would be negative and refused.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

std::string_view http_trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The path and query of a target: origin form "/p?q", absolute form
// "http://host/p?q" (scheme letters of any case), or "*".
bool http_split_target(HttpRequestHead& head) {
    // Needs a target that is not empty, which take_line has checked. The view stays valid because
    // just path and query are written here, not head.target.
    std::string_view target = head.target;
    if (target.front() != '/' && target != "*") {
        const auto scheme_end = target.find("://");
        // A target such as "host:443" is in none of the accepted forms and ends as a 400.
        if (scheme_end == std::string_view::npos) return false;
        const std::string_view scheme = target.substr(0, scheme_end);
        if (!http_iequal(scheme, "http") && !http_iequal(scheme, "https")) return false;
        const auto path_at = target.find_first_of("/?", scheme_end + 3);
        target = path_at == std::string_view::npos ? std::string_view("/") : target.substr(path_at);
        if (target.front() == '?') {
            head.path = "/";
            head.query = std::string(target.substr(1));
            return true;
        }
    }
    // The first question mark splits: "/a?b?c" has the path "/a" and the query "b?c". Nothing is
    // percent-decoded.
    const auto q = target.find('?');
    head.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) head.query = std::string(target.substr(q + 1));
    return true;
}

}  // namespace

bool http_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [](char x, char y) { return http_lower(x) == http_lower(y); });
}

bool http_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool http_is_token(std::string_view text) {
    return !text.empty() &&
           std::ranges::all_of(text, [](char c) { return http_token_char(static_cast<unsigned char>(c)); });
}

// Returns the first header of that name, so a caller that must not accept duplicates asks
// header_count as well. The view points into this head and lives no longer than it.
std::optional<std::string_view> HttpRequestHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (http_iequal(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::size_t HttpRequestHead::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(headers, [&](const HttpHeader& h) { return http_iequal(h.name, name); }));
}

// Returns false so that take_line can fail and return in one statement. The state set here is what
// stops the loop in feed.
bool HttpHeadReader::fail(std::uint16_t status, std::string text) {
    state_ = State::Failed;
    error_ = HttpHeadError{status, std::move(text)};
    line_.clear();
    line_.shrink_to_fit();
    return false;
}

// Returns true while more lines are wanted. False covers both the end of the head and a failure,
// which the state tells apart.
bool HttpHeadReader::take_line(std::string_view line) {
    if (!have_request_line_) {
        const auto sp1 = line.find(' ');
        // A missing first space is passed on as npos; searching from npos + 1 would wrap to 0 and
        // start over at the beginning. Exactly two spaces are accepted, so "GET  / HTTP/1.1" is
        // refused.
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
            return fail(400, "malformed request line");
        const std::string_view method = line.substr(0, sp1);
        const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string_view version = line.substr(sp2 + 1);
        if (!http_is_token(method)) return fail(400, "malformed method");
        if (target.empty() || !std::ranges::all_of(target, [](char c) {
                return http_target_char(static_cast<unsigned char>(c));
            }))
            return fail(400, "malformed request target");
        // Positions 5 and 7 are the major and minor digits. Text of another shape is a 400, while
        // a well-formed version such as HTTP/2.0 passes here and gets the 505 below.
        if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
            version[5] > '9' || version[7] < '0' || version[7] > '9')
            return fail(400, "malformed HTTP version");
        if (version[5] != '1' || (version[7] != '0' && version[7] != '1'))
            return fail(505, "HTTP version not supported");
        head_.method = std::string(method);
        head_.target = std::string(target);
        head_.minor_version = version[7] - '0';
        if (!http_split_target(head_)) return fail(400, "malformed request target");
        have_request_line_ = true;
        return true;
    }
    if (line.empty()) {
        state_ = State::Done;
        line_.clear();
        line_.shrink_to_fit();
        return false;
    }
    // The 2 stands for CR LF, also when the line ended in a bare LF. Every accepted line leaves
    // header_bytes_ within the limit, so the subtraction in feed cannot wrap.
    header_bytes_ += line.size() + 2;
    if (header_bytes_ > limits::http_header_bytes) return fail(431, "request header fields too large");
    if (head_.headers.size() >= limits::http_header_count) return fail(431, "too many request header fields");
    if (line.front() == ' ' || line.front() == '\t') return fail(400, "folded header line");
    // The first colon splits, so "Host: a:80" keeps the value "a:80". A blank before the colon
    // makes the name no token and is refused.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(400, "header line without a colon");
    const std::string_view name = line.substr(0, colon);
    if (!http_is_token(name)) return fail(400, "malformed header name");
    const std::string_view value = http_trim_ows(line.substr(colon + 1));
    if (!std::ranges::all_of(value, [](char c) { return http_value_char(static_cast<unsigned char>(c)); }))
        return fail(400, "control byte in a header value");
    head_.headers.push_back(HttpHeader{std::string(name), std::string(value)});
    return true;
}

std::size_t HttpHeadReader::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (state_ == State::NeedMore && used < bytes.size()) {
        const std::string_view rest = bytes.substr(used);
        const auto lf = rest.find('\n');
        const std::string_view piece = rest.substr(0, lf);
        // The line so far may end in its CR: one byte past the line's own bound.
        const std::size_t bound =
            have_request_line_ ? limits::http_header_bytes - header_bytes_ : limits::http_request_line_bytes;
        // Tested before appending, so a line without an end cannot grow the buffer past bound + 1.
        // A request line using that extra byte without a CR is caught further down, a header line
        // in take_line.
        if (line_.size() + piece.size() > bound + 1) {
            if (have_request_line_)
                fail(431, "request header fields too large");
            else
                fail(414, "request line too long");
            return used + piece.size();
        }
        line_.append(piece);
        // Line ends sent ahead of a request do not count as its start; the server's idle wait goes
        // on until a real byte comes.
        if (!line_.empty() && line_ != "\r") started_ = true;
        if (lf == std::string_view::npos) return bytes.size();
        used += lf + 1;
        std::string taken;
        // The swap empties the buffer for the next line, and taken keeps the bytes alive even when
        // take_line clears line_.
        taken.swap(line_);
        std::string_view line = taken;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // One CR before the LF has been removed already, so one still found stands inside the
        // line.
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
            fail(400, "stray CR or NUL in the head");
            return used;
        }
        if (!have_request_line_ && line.empty()) {
            // Empty lines before a request are skipped, but not without end.
            skipped_ += lf + 1;
            if (skipped_ > limits::http_request_line_bytes) {
                fail(400, "no request line");
                return used;
            }
            continue;
        }
        if (!have_request_line_ && line.size() > limits::http_request_line_bytes) {
            fail(414, "request line too long");
            return used;
        }
        take_line(line);
    }
    return used;
}

// For bytes already at hand. An empty result means the head is incomplete; bytes after a finished
// head are ignored.
std::optional<std::variant<HttpRequestHead, HttpHeadError>> http_read_head(std::string_view bytes) {
    HttpHeadReader reader;
    reader.feed(bytes);
    switch (reader.state()) {
        case HttpHeadReader::State::Done:
            return reader.head();
        case HttpHeadReader::State::Failed:
            return reader.error();
        case HttpHeadReader::State::NeedMore:
            break;
    }
    return std::nullopt;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (http_iequal(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// A file or stream body yields a static empty string, so the returned reference is valid in either
// case.
const std::string& HttpResponse::text() const {
    static const std::string empty;
    const auto* bytes = std::get_if<std::string>(&body);
    return bytes ? *bytes : empty;
}

HttpResponse http_static_response(std::uint16_t status, std::string_view content_type, std::string body,
                                  bool head) {
    HttpResponse r;
    r.status = status;
    // The length is taken before the body is moved away, and it stays for a HEAD, whose answer
    // announces the size without sending it.
    r.headers = {{"content-type", std::string(content_type)}, {"content-length", std::to_string(body.size())}};
    if (!head) r.body = std::move(body);
    return r;
}

// 0 means no usable port, and the text "0" gives the same. " 8080\n" gives 8080, while "8080x",
// "+80" and "70000" give 0.
std::uint16_t http_port_text(std::string_view text) {
    auto blank = [](char c) { return std::string_view(" \t\r\n\f\v").find(c) != std::string_view::npos; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::uint16_t port = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, port);
    if (text.empty() || ec != std::errc() || p != end) return 0;
    return port;
}

std::string_view http_reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            break;
    }
    return "Unknown";
}

}  // namespace vyn::web
