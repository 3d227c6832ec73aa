#pragma once
// The owning node's side of both web exchanges: it reads the stream's first
// line, and answers a fetch as its local web view would (the reply head with
// its headers filtered, the body in pieces, the closing record), or a
// serve-for after its checks, in their order. The node's services (host name,
// access policy, registries, the web view's router and answer, the serving
// registry, the web view's port) are a port, so the web proxy's server plugs
// in the real ones and a test plugs in fakes that record every call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vyn/net/webmsg/web_records.hpp"
#include "vyn/store/serving/registry.hpp"

namespace vyn::net::webmsg {

// A body the web view serves from a file: `length` bytes from `start`.
struct WebFileBody {
    std::string path;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const WebFileBody&) const = default;
};

// What the local web view answers to a request.
struct WebAnswer {
    std::uint16_t status = 200;
    std::vector<WebHeader> headers;
    std::variant<std::string, WebFileBody> body;  // held in memory, or a file's range
};

// What the owner checks of a routed path before it answers: the endpoint
// whose access rules weigh the asker (none: the node's own rules), and the
// endpoints of which the asker must host one (an entry's audience, a
// message's owner or sender; an empty list admits nobody; none: no such check).
struct WebRouteTarget {
    std::optional<std::string> endpoint;
    std::optional<std::vector<std::string>> asker_hosts_one_of;
};

// How the owner's answer of one stream went.
struct WebServeOutcome {
    enum class Kind {
        Refused,  // a WebErr with refused true went out
        Sent,     // the answer went out: `status`, `bytes` of body
        Failed,   // a WebErr with refused false and `message` went out
        Broken,   // a write, or a read of the file, failed (`message`): nothing more was written
    } kind = Kind::Failed;
    std::uint16_t status = 0;
    std::uint64_t bytes = 0;
    std::string message;
    bool serve_for = false;
    std::string path;                    // a fetch: the path rewritten to the node's own
    std::optional<ServeForReply> reply;  // a served serve-for
};
// "Refused", "Sent { status: 200, bytes: 5 }", "Failed(\"...\")" (quotes,
// backslashes and control characters escaped), "Broken(\"...\")".
std::string web_serve_outcome_text(const WebServeOutcome& outcome);

// What the serving registry said to a serve-for entry.
namespace registry_answer {
struct Recorded {
    store::ServedEntry entry;
};
struct Refused {  // the registry's refusal text, sent on unchanged
    std::string text;
};
struct Failed {
    std::string error;
};
struct Other {};
}  // namespace registry_answer
using RegistryAnswer = std::variant<registry_answer::Recorded, registry_answer::Refused,
                                    registry_answer::Failed, registry_answer::Other>;

class WebOwnerServices {
  public:
    virtual ~WebOwnerServices() = default;
    // The node's own host name; none when it has none.
    virtual std::optional<std::string> host_name() = 0;
    // Whether the access policy lets `asker_node` through on the surface
    // "WEB", to `endpoint`, or to the node as a whole when none.
    virtual bool web_access_admits(std::string_view asker_node, std::optional<std::string_view> endpoint) = 0;
    // Whether `endpoint`, resolved in the node's subnet registries, is hosted by `node`.
    virtual bool endpoint_hosted_by(std::string_view endpoint, std::string_view node) = 0;
    // The web view's routing of a path already rewritten to the node's own.
    virtual WebRouteTarget web_route(std::string_view path) = 0;
    // The web view's answer to a rewritten request.
    virtual WebAnswer web_answer(const Web& request) = 0;
    // Whether the node's message records tie message `origin` to `audience` and `path`.
    virtual bool origin_ties(std::string_view origin, std::string_view audience, std::string_view path) = 0;
    // Whether anything is found at `path` (its metadata reads).
    virtual bool path_found(std::string_view path) = 0;
    // Records a served entry for the request, registered at `now_ms`.
    virtual RegistryAnswer record_served_entry(const ServeFor& request, std::uint64_t now_ms) = 0;
    // The port of the node's local web view, or why it cannot be found.
    virtual std::expected<std::uint16_t, std::string> docs_port() = 0;
};

// The owner's end of the stream. `finish` ends its sending side with the same
// write. A false return is a failed write: the owner stops at once.
class WebStreamSink {
  public:
    virtual ~WebStreamSink() = default;
    virtual bool write(std::string_view line, bool finish) = 0;
};

// The headers a reply head carries: those whose value is made only of visible
// ASCII, spaces and tabs, names lower-cased, in order.
std::vector<WebHeader> web_reply_headers(std::span<const WebHeader> headers);

// `path` with its first segment replaced by the node's host name in the form
// of the web view's own paths (ASCII letters lowered, percent-encoded, as the
// view compares node names); an empty path or one made only of slashes stays
// as it is, and every other result starts with "/".
std::string web_path_for_node(std::string_view path, std::string_view host_name);

// The serve-for answer: a ServeForReply, or the WebErr of the first check
// that fails. A recorded entry stays recorded whatever comes after it.
std::variant<ServeForReply, WebErr> serve_for_answer(const ServeFor& request, std::string_view asker_node,
                                                     WebOwnerServices& services, std::uint64_t now_ms);

// The plain-text answer the owner sends for a file body it cannot open:
// 404 "NOT_FOUND: served resource <file name>" for a missing file (never its
// directory), else 500 "READ_FAIL: <error>", each with a line feed.
WebAnswer web_unreadable_file_answer(const WebFileBody& body, std::error_code error);

// Answers a fetch: WebErr when the node has no host name or its access rules
// refuse; else the web view's answer as WebReply, WebChunks (none for HEAD or
// an empty body) and WebDone.
WebServeOutcome web_fetch_answer(const Web& request, std::string_view asker_node, WebOwnerServices& services,
                                 WebStreamSink& sink);

// The whole owner side of a web stream, from its first line (without the line
// feed): anything but a Web or ServeFor that decodes gets WEB_BAD_REQUEST.
WebServeOutcome web_serve_stream(std::string_view first_line, std::string_view asker_node,
                                 WebOwnerServices& services, WebStreamSink& sink, std::uint64_t now_ms);

}  // namespace vyn::net::webmsg
