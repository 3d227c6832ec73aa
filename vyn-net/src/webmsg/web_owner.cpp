/*
 * Serves the owner's side of a web stream: decodes the first line, checks the asker, and answers
 * with records on the sink. A fetch goes through fetch_admitted, the web view, then a reply head,
 * body chunks and a done record; a serve-for request gives one record, a reply or an error.
 * Whatever is decided about the node, its access rules and its registry comes from
 * WebOwnerServices. The last record of a stream is written with finish set, and the returned
 * WebServeOutcome tells the caller what was sent or why it stopped.
 */
#include "vyn/net/webmsg/web_owner.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vyn/net/sync/pieces.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::net::webmsg {

namespace {

// Narrower than the check on the fetching side: bytes above 0x7E fail here as well as controls,
// leaving printable ASCII, space and tab.
bool owner_header_value_passes(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return false;
    return true;
}

std::string owner_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

WebErr owner_web_err(std::string_view message, bool refused = false) {
    return WebErr{std::string(message), refused};
}

// Writes one record; false when the write failed.
bool owner_write_record(WebStreamSink& sink, const WebRecord& record, bool finish) {
    return sink.write(wire::ndjson_encode_line(record), finish);
}

// The node's check of a fetch before the web view answers: the rewritten
// request, or the WebErr that refuses it.
std::expected<Web, WebErr> fetch_admitted(const Web& request, std::string_view asker_node,
                                          WebOwnerServices& services) {
    // Without a host name the path cannot be rewritten, so the fetch fails before an access check
    // is made. That error is not marked refused.
    const auto host = services.host_name();
    if (!host || host->empty()) return std::unexpected(owner_web_err(web_node_unknown_text));
    Web rewritten = request;
    // The rewrite comes before the route lookup, so access is judged on the same path that the web
    // view later answers.
    rewritten.path = web_path_for_node(request.path, *host);
    const WebRouteTarget target = services.web_route(rewritten.path);
    const std::optional<std::string_view> endpoint =
        target.endpoint ? std::optional<std::string_view>(*target.endpoint) : std::nullopt;
    if (!services.web_access_admits(asker_node, endpoint))
        return std::unexpected(owner_web_err(web_access_denied_text, true));
    // A list that is present but empty denies every asker, since none_of holds for it; an absent
    // list adds no condition.
    if (target.asker_hosts_one_of &&
        std::ranges::none_of(*target.asker_hosts_one_of,
                             [&](const std::string& e) { return services.endpoint_hosted_by(e, asker_node); }))
        return std::unexpected(owner_web_err(web_access_denied_text, true));
    return rewritten;
}

// The body of a file answer, piece by piece from its start; the bytes sent,
// or what failed (a write or a read). A file that ends early ends the body there.
std::expected<std::uint64_t, std::string> send_file_body(const sys::Fd& fd, const WebFileBody& body,
                                                         WebStreamSink& sink) {
    // Counts down the bytes still to send, so the body never exceeds body.length even if the file
    // has grown since.
    std::uint64_t owed = body.length;
    std::uint64_t sent = 0;
    auto cutter = sync::PieceCutter::over_file(fd, body.start);
    while (owed > 0) {
        auto piece = cutter.next();
        if (!piece) return std::unexpected("file read failed: " + piece.error().message());
        if (!*piece) break;
        std::string& bytes = (*piece)->bytes;
        // The last piece may reach past the range: with 10 bytes owed and a piece of 16, the first
        // 10 are sent and owed drops to 0.
        if (bytes.size() > owed) bytes.resize(static_cast<std::size_t>(owed));
        owed -= bytes.size();
        sent += bytes.size();
        if (!owner_write_record(sink, WebChunk{proto::b64_encode(bytes)}, false))
            return std::unexpected(std::string("stream write failed"));
    }
    return sent;
}

std::expected<std::uint64_t, std::string> send_memory_body(std::string_view body, WebStreamSink& sink) {
    auto cutter = sync::PieceCutter::over_bytes(body);
    for (;;) {
        auto piece = cutter.next();
        // Reached when the cutter has no more pieces; by then the whole body was written, so its
        // size is the count sent.
        if (!piece || !*piece) return body.size();  // bytes in memory never fail to cut
        if (!owner_write_record(sink, WebChunk{proto::b64_encode((*piece)->bytes)}, false))
            return std::unexpected(std::string("stream write failed"));
    }
}

WebServeOutcome owner_outcome(WebServeOutcome::Kind kind, std::string message = {}) {
    WebServeOutcome out;
    out.kind = kind;
    out.message = std::move(message);
    return out;
}

// The outcome of a WebErr sent as the stream's one record.
WebServeOutcome owner_err_outcome(const WebErr& err, bool written) {
    // A failed write hides the error itself: the asker may not have received it, so the outcome is
    // Broken whatever err says.
    if (!written) return owner_outcome(WebServeOutcome::Kind::Broken, "stream write failed");
    return owner_outcome(err.refused ? WebServeOutcome::Kind::Refused : WebServeOutcome::Kind::Failed,
                         err.message);
}

}  // namespace

// A header whose value fails the check is left out while the rest still go, so one odd value does
// not spoil the answer. Names are lowercased; values stay as they are.
std::vector<WebHeader> web_reply_headers(std::span<const WebHeader> headers) {
    std::vector<WebHeader> out;
    out.reserve(headers.size());
    for (const WebHeader& header : headers)
        if (owner_header_value_passes(header.value))
            out.push_back(WebHeader{owner_ascii_lower(header.name), header.value});
    return out;
}

// Replaces the first path segment, whatever it says, with this node's lowercased and
// percent-encoded host name. For host "Node", "/other/a/b" becomes "/node/a/b" and "//other"
// becomes "/node".
std::string web_path_for_node(std::string_view path, std::string_view host_name) {
    std::string_view rest = path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // A path that is empty or only slashes has no segment to replace and is returned as it came.
    if (rest.empty()) return std::string(path);
    std::string out = "/";
    store::percent_encode_into(out, owner_ascii_lower(host_name));
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) out += rest.substr(slash);
    return out;
}

std::string web_serve_outcome_text(const WebServeOutcome& outcome) {
    // Escapes quotes, backslashes and control characters so that the outcome stays on one line.
    // Bytes from 0x80 up pass through, which keeps UTF-8 text readable.
    auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (ch == '"' || ch == '\\') {
                out += '\\';
                out += ch;
            } else if (ch == '\n') {
                out += "\\n";
            } else if (ch == '\r') {
                out += "\\r";
            } else if (ch == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10) out += hex[c >> 4];
                out += hex[c & 0xF];
                out += '}';
            } else {
                out += ch;
            }
        }
        return out + "\"";
    };
    switch (outcome.kind) {
        case WebServeOutcome::Kind::Refused:
            return "Refused";
        case WebServeOutcome::Kind::Sent:
            return "Sent { status: " + std::to_string(outcome.status) + ", bytes: " + std::to_string(outcome.bytes) +
                   " }";
        case WebServeOutcome::Kind::Failed:
            return "Failed(" + quoted(outcome.message) + ")";
        case WebServeOutcome::Kind::Broken:
            break;
    }
    return "Broken(" + quoted(outcome.message) + ")";
}

// Checks run from access to path to registry, and the first that fails decides the error. The
// registry is written only after the asker and the path have passed.
std::variant<ServeForReply, WebErr> serve_for_answer(const ServeFor& request, std::string_view asker_node,
                                                     WebOwnerServices& services, std::uint64_t now_ms) {
    // One value serves all three access checks, so the asker cannot tell which failed. They also
    // come before path_found, so a denied asker does not learn whether the path exists.
    const WebErr denied = owner_web_err(web_access_denied_text, true);
    if (!services.web_access_admits(asker_node, std::nullopt)) return denied;
    if (!services.endpoint_hosted_by(request.audience, asker_node)) return denied;
    if (!request.origin || !services.origin_ties(*request.origin, request.audience, request.path))
        return denied;
    // Absolute in the POSIX sense: a Windows-form path has no anchor here.
    if (!request.path.starts_with('/')) return owner_web_err(serve_for_path_text);
    if (!services.path_found(request.path)) return owner_web_err(serve_for_missing_text(request.path));

    const RegistryAnswer answer = services.record_served_entry(request, now_ms);
    if (const auto* failed = std::get_if<registry_answer::Failed>(&answer))
        return owner_web_err(serve_for_failed_text(failed->error));
    // The registry's refusal goes out with refused false, so web_serve_stream reports it as
    // Failed; within this function that flag is kept for the access checks.
    if (const auto* refused = std::get_if<registry_answer::Refused>(&answer))
        return owner_web_err(refused->text);
    const auto* recorded = std::get_if<registry_answer::Recorded>(&answer);
    if (!recorded) return owner_web_err(serve_for_unexpected_text);

    // The entry is recorded now; nothing below takes it back.
    const auto host = services.host_name();
    if (!host || host->empty()) return owner_web_err(web_node_unknown_text);
    const auto port = services.docs_port();
    if (!port) return owner_web_err(docs_port_failed_text(port.error()));
    return ServeForReply{store::served_entry_url(*host, *port, recorded->entry), recorded->entry.served_name};
}

// Builds the text answer used when a served file cannot be opened: 404 if the file or a directory
// on its path is missing, otherwise 500.
WebAnswer web_unreadable_file_answer(const WebFileBody& body, std::error_code error) {
    const bool missing = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    const auto slash = body.path.rfind('/');
    // Only the last segment is shown, so "/srv/a.txt" appears as "a.txt" and the owner's
    // directories stay out of the answer.
    const std::string name = slash == std::string::npos ? body.path : body.path.substr(slash + 1);
    std::string text = missing ? "NOT_FOUND: served resource " + name + "\n" : "READ_FAIL: " + error.message() + "\n";
    WebAnswer answer;
    answer.status = missing ? 404 : 500;
    answer.headers = {WebHeader{"content-type", "text/plain; charset=utf-8"},
                      WebHeader{"content-length", std::to_string(text.size())}};
    // Moved last, because the content-length above is taken from text.
    answer.body = std::move(text);
    return answer;
}

WebServeOutcome web_fetch_answer(const Web& request, std::string_view asker_node, WebOwnerServices& services,
                                 WebStreamSink& sink) {
    auto admitted = fetch_admitted(request, asker_node, services);
    if (!admitted) return owner_err_outcome(admitted.error(), owner_write_record(sink, admitted.error(), true));
    WebAnswer answer = services.web_answer(*admitted);
    std::optional<sys::Fd> file;
    if (const auto* body = std::get_if<WebFileBody>(&answer.body)) {
        // The file is opened before the head is written, while a failure can still choose the
        // status. On failure, answer is replaced and with it the object that body points to, so
        // body must not be used after this block.
        auto opened = sys::open_read(body->path);
        if (opened)
            file.emplace(std::move(*opened));
        else
            answer = web_unreadable_file_answer(*body, opened.error());
    }

    WebServeOutcome out = owner_outcome(WebServeOutcome::Kind::Sent);
    out.status = answer.status;
    out.path = admitted->path;
    // From this record on the status is fixed, and a later failure can only end the stream as
    // Broken.
    if (!owner_write_record(sink, WebReply{answer.status, web_reply_headers(answer.headers)}, false))
        return owner_outcome(WebServeOutcome::Kind::Broken, "stream write failed");
    // A head request gets the same status and headers but no chunks; the done record still follows
    // and out.bytes keeps its initial value.
    if (!request.head) {
        // file is set only while answer.body is still the WebFileBody, because a failed open
        // swapped in a text body. That keeps both std::get calls on the right alternative.
        auto sent = file ? send_file_body(*file, std::get<WebFileBody>(answer.body), sink)
                         : send_memory_body(std::get<std::string>(answer.body), sink);
        // Returns without a done record, so the asker's fetch cannot take a cut body for a
        // complete one.
        if (!sent) return owner_outcome(WebServeOutcome::Kind::Broken, sent.error());
        out.bytes = *sent;
    }
    if (!owner_write_record(sink, WebDone{}, true))
        return owner_outcome(WebServeOutcome::Kind::Broken, "stream write failed");
    return out;
}

WebServeOutcome web_serve_stream(std::string_view first_line, std::string_view asker_node,
                                 WebOwnerServices& services, WebStreamSink& sink, std::uint64_t now_ms) {
    const auto first = web_opener_decode(first_line);
    if (first) {
        // Other record kinds, though they decode, cannot open a stream and fall through to the bad
        // request answer at the end.
        if (const auto* web = std::get_if<Web>(&*first)) return web_fetch_answer(*web, asker_node, services, sink);
        if (const auto* serve_for = std::get_if<ServeFor>(&*first)) {
            auto answer = serve_for_answer(*serve_for, asker_node, services, now_ms);
            WebServeOutcome out;
            if (auto* err = std::get_if<WebErr>(&answer)) {
                out = owner_err_outcome(*err, owner_write_record(sink, *err, true));
            } else if (!owner_write_record(sink, std::get<ServeForReply>(answer), true)) {
                out = owner_outcome(WebServeOutcome::Kind::Broken, "stream write failed");
            } else {
                out = owner_outcome(WebServeOutcome::Kind::Sent);
                out.status = 200;
                out.reply = std::get<ServeForReply>(answer);
            }
            // Set after the branches so that refused, broken and sent outcomes alike are marked as
            // belonging to a serve-for request.
            out.serve_for = true;
            return out;
        }
    }
    const WebErr bad = owner_web_err(web_bad_request_text);
    return owner_err_outcome(bad, owner_write_record(sink, bad, true));
}

}  // namespace vyn::net::webmsg
