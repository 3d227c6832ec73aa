#pragma once
// The messages of the daemon's small HTTP/1.1 servers (the loopback docs
// server and the LAN bootstrap listener): a request's head as the server read
// it, the reader of request heads, and the response a handler gives back.
// Heads come from outside, so the reader checks every byte against HTTP's
// grammar and stops at the bounds of limits.hpp; nothing here knows Asio.
//
//     HttpHeadReader reader;
//     std::size_t used = reader.feed(bytes);   // bytes past the head are the caller's
//     if (reader.state() == HttpHeadReader::State::Done) ... reader.head() ...

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/sys/fd.hpp"

namespace vyn::web {

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

// ASCII letters compared without their case, as header names and host names are.
bool http_iequal(std::string_view a, std::string_view b);
// RFC 9110 token characters (method words, header names).
bool http_token_char(unsigned char c);
bool http_is_token(std::string_view text);

// What the server read of one request. `target` is exactly as sent; `path` is
// its path, still percent-encoded, and `query` what follows the first "?"
// (without it). A target in absolute form ("http://host/p") gives its path.
struct HttpRequestHead {
    std::string method;
    std::string target;
    std::string path;
    std::optional<std::string> query;
    int minor_version = 1;            // HTTP/1.<minor>
    std::vector<HttpHeader> headers;  // as sent, in order

    // The first header of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// Why a head was refused: the status to answer and a one-line reason.
struct HttpHeadError {
    std::uint16_t status = 400;
    std::string text;
    bool operator==(const HttpHeadError&) const = default;
};

// Reads one request head as its bytes arrive, in any cuts. Empty lines before
// the request line are skipped; a line may end in CRLF or a bare LF. Refused,
// with the status HTTP has for it: a request line past
// limits::http_request_line_bytes (414), header lines past
// limits::http_header_bytes together or more than limits::http_header_count of
// them (431), a version other than HTTP/1.0 and HTTP/1.1 (505), and anything
// else that breaks the grammar (400): a method that is no token, a target with
// a space, control or non-ASCII byte, a header name that is no token, white
// space before the colon, a folded line, a control byte other than tab in a
// value. It never holds more than one line past those bounds.
class HttpHeadReader {
  public:
    enum class State { NeedMore, Done, Failed };

    // Takes bytes up to the end of the head; returns how many it used. After
    // Done or Failed it takes nothing more.
    std::size_t feed(std::string_view bytes);

    State state() const { return state_; }
    // Whether any byte of a request (past skipped empty lines) has come.
    bool started() const { return started_; }
    const HttpRequestHead& head() const { return head_; }
    const HttpHeadError& error() const { return error_; }
    std::size_t buffered() const { return line_.size(); }

  private:
    bool take_line(std::string_view line);
    bool fail(std::uint16_t status, std::string text);

    State state_ = State::NeedMore;
    bool started_ = false;
    bool have_request_line_ = false;
    std::size_t header_bytes_ = 0;
    std::size_t skipped_ = 0;
    std::string line_;  // the line being collected, without its end
    HttpRequestHead head_;
    HttpHeadError error_;
};

// A request's head read whole from `bytes` (the rest ignored); for tests and
// the fuzz target. None while the head is not complete.
std::optional<std::variant<HttpRequestHead, HttpHeadError>> http_read_head(std::string_view bytes);

// ---- Responses --------------------------------------------------------------

// `length` bytes of an open file from `offset`. The server reads it a block at
// a time; a file that ends early ends the answer there and closes the connection.
struct HttpFileBody {
    sys::Fd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One step of a body that arrives while it is sent.
struct HttpBodyPiece {
    enum class Kind { Bytes, End, Error } kind = Kind::End;
    std::string bytes;  // Bytes; Error: the reason (never sent)
};

// A body whose pieces come from elsewhere (another node's answer). The server
// asks for one piece at a time; `deliver` is called exactly once per ask, from
// any thread, possibly before `next` returns. `cancel` tells the producer
// that nobody reads any more (the client went, or the answer was a HEAD's).
class HttpBodyStream {
  public:
    virtual ~HttpBodyStream() = default;
    virtual void next(std::function<void(HttpBodyPiece)> deliver) = 0;
    virtual void cancel() = 0;
};

// What a handler answers. The server sends the headers as given and adds only
// framing: a content-length when the handler set none (for a HEAD too, of
// the in-memory body it was given, so that it matches the GET), or for a
// streamed body without one chunked coding on HTTP/1.1 (the end of the
// connection on HTTP/1.0), and "connection: close" when it closes. A HEAD
// never gets a body. A
// content-length the handler set is what the server sends, at most; a body
// that falls short of it ends the connection.
struct HttpResponse {
    std::uint16_t status = 200;
    std::vector<HttpHeader> headers;
    std::variant<std::string, HttpFileBody, std::shared_ptr<HttpBodyStream>> body;

    std::optional<std::string_view> header(std::string_view name) const;
    // The in-memory body, or the empty text for the others.
    const std::string& text() const;
};

// The status, a content-type and the body's content-length; a HEAD keeps the
// length of the body it does not get, as its GET would carry it.
HttpResponse http_static_response(std::uint16_t status, std::string_view content_type, std::string body,
                                  bool head);

// A port written as text (a setting's value): decimal, blanks around it
// allowed; 0 for anything else, 0 itself included.
std::uint16_t http_port_text(std::string_view text);

// "OK", "Not Found", ...; "Unknown" for a status without a phrase.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace vyn::web
