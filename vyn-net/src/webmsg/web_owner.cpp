#include "vyn/net/webmsg/web_owner.hpp"

#include <cerrno>
#include <utility>

#include "vyn/net/sync/pieces.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/lower_case.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::net::webmsg {

namespace {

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
    const auto host = services.host_name();
    if (!host || host->empty()) return std::unexpected(owner_web_err(web_node_unknown_text));
    Web rewritten = request;
    rewritten.path = web_path_for_node(request.path, *host);
    const WebRouteTarget target = services.web_route(rewritten.path);
    const std::optional<std::string_view> endpoint =
        target.endpoint ? std::optional<std::string_view>(*target.endpoint) : std::nullopt;
    if (!services.web_access_admits(asker_node, endpoint) ||
        (endpoint && !services.endpoint_hosted_by(*endpoint, asker_node)))
        return std::unexpected(owner_web_err(web_access_denied_text, true));
    return rewritten;
}

// The body of a file answer, piece by piece from its start; false when a
// write or a read failed. A file that ends early ends the body there.
bool send_file_body(const sys::Fd& fd, const WebFileBody& body, WebStreamSink& sink) {
    std::uint64_t owed = body.length;
    auto cutter = sync::PieceCutter::over_file(fd, body.start);
    while (owed > 0) {
        auto piece = cutter.next();
        if (!piece) return false;
        if (!*piece) break;
        std::string& bytes = (*piece)->bytes;
        if (bytes.size() > owed) bytes.resize(static_cast<std::size_t>(owed));
        owed -= bytes.size();
        if (!owner_write_record(sink, WebChunk{proto::b64_encode(bytes)}, false)) return false;
    }
    return true;
}

bool send_memory_body(std::string_view body, WebStreamSink& sink) {
    auto cutter = sync::PieceCutter::over_bytes(body);
    for (;;) {
        auto piece = cutter.next();
        if (!piece || !*piece) return true;  // bytes in memory never fail to cut
        if (!owner_write_record(sink, WebChunk{proto::b64_encode((*piece)->bytes)}, false)) return false;
    }
}

}  // namespace

std::vector<WebHeader> web_reply_headers(std::span<const WebHeader> headers) {
    std::vector<WebHeader> out;
    out.reserve(headers.size());
    for (const WebHeader& header : headers)
        if (owner_header_value_passes(header.value))
            out.push_back(WebHeader{owner_ascii_lower(header.name), header.value});
    return out;
}

std::string web_path_for_node(std::string_view path, std::string_view host_name) {
    // An empty path has an empty first segment like any other, so the router
    // always sees a rooted path.
    if (!path.empty() && path.find_first_not_of('/') == std::string_view::npos) return std::string(path);
    const std::size_t from = path.starts_with('/') ? 1 : 0;
    const std::size_t end = path.find('/', from);
    std::string out = "/";
    store::percent_encode_into(out, proto::full_lower_case(host_name));
    if (end != std::string_view::npos) out += path.substr(end);
    return out;
}

std::variant<ServeForReply, WebErr> serve_for_answer(const ServeFor& request, std::string_view asker_node,
                                                     WebOwnerServices& services, std::uint64_t now_ms) {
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

WebAnswer web_unreadable_file_answer(const WebFileBody& body, std::error_code error) {
    const bool missing = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    WebAnswer answer;
    answer.status = missing ? 404 : 500;
    answer.headers = {WebHeader{"content-type", "text/plain; charset=utf-8"}};
    answer.body =
        missing ? "NOT_FOUND: served resource " + body.path + "\n" : "READ_FAIL: " + error.message() + "\n";
    return answer;
}

void web_fetch_answer(const Web& request, std::string_view asker_node, WebOwnerServices& services,
                      WebStreamSink& sink) {
    auto admitted = fetch_admitted(request, asker_node, services);
    if (!admitted) {
        owner_write_record(sink, admitted.error(), true);
        return;
    }
    WebAnswer answer = services.web_answer(*admitted);
    std::optional<sys::Fd> file;
    if (const auto* body = std::get_if<WebFileBody>(&answer.body)) {
        auto opened = sys::open_read(body->path);
        if (opened)
            file.emplace(std::move(*opened));
        else
            answer = web_unreadable_file_answer(*body, opened.error());
    }

    if (!owner_write_record(sink, WebReply{answer.status, web_reply_headers(answer.headers)}, false)) return;
    if (!request.head) {
        const bool sent = file ? send_file_body(*file, std::get<WebFileBody>(answer.body), sink)
                               : send_memory_body(std::get<std::string>(answer.body), sink);
        if (!sent) return;
    }
    owner_write_record(sink, WebDone{}, true);
}

void web_serve_stream(std::string_view first_line, std::string_view asker_node, WebOwnerServices& services,
                      WebStreamSink& sink, std::uint64_t now_ms) {
    const auto first = web_opener_decode(first_line);
    if (first) {
        if (const auto* web = std::get_if<Web>(&*first)) {
            web_fetch_answer(*web, asker_node, services, sink);
            return;
        }
        if (const auto* serve_for = std::get_if<ServeFor>(&*first)) {
            std::visit([&](const auto& answer) { owner_write_record(sink, answer, true); },
                       serve_for_answer(*serve_for, asker_node, services, now_ms));
            return;
        }
    }
    owner_write_record(sink, owner_web_err(web_bad_request_text), true);
}

}  // namespace vyn::net::webmsg
