/*
 * Answers the web view over HTTP on the loopback addresses. Each request gets a route decision; a
 * local one is finished on the spot, and one owned by another node goes to a detached worker
 * thread that fetches it from the owner and passes the body back through a shared channel. The
 * state is shared and constant, so handlers and workers read it without a lock. The bound port is
 * published once the server has started and withdrawn before it stops.
 */
#include "vyn/web/docs/docs_server.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vyn/sys/thread_name.hpp"
#include "vyn/web/proxy/web_proxy.hpp"
#include "vyn/web/routes/web_routes.hpp"

namespace vyn::web {

namespace {

// Tab and printable ASCII only. handle_docs_request drops a Range value that fails here, and the
// request is then answered as if it had none.
bool docs_visible_text(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Looser than docs_visible_text: bytes from 0x80 up pass. Control characters other than tab do
// not, since a CR or LF would end the header line early.
bool docs_header_builds(const HttpHeader& h) {
    return http_is_token(h.name) && std::ranges::none_of(h.value, [](char ch) {
               const auto c = static_cast<unsigned char>(ch);
               return (c < 0x20 && c != '\t') || c == 0x7F;
           });
}

// The owner's redirects point into its own view; rewritten, they stay on this
// node's server under the owner's label.
void rewrite_owner_locations(ReplyHead& head, std::string_view label) {
    if (head.status < 300 || head.status > 399) return;
    for (auto& h : head.headers)
        if (http_iequal(h.name, "location") && h.value.starts_with('/') && !h.value.starts_with("//"))
            h.value = node_prefixed_path(h.value, label);
}

void proxy_to_owner(const std::shared_ptr<const DocsState>& state, ProxyOrder order, ProxyRequest request,
                    HttpResponder responder) {
    auto channel = std::make_shared<BodyChannel>(8);
    // Shared so that the callback can move the responder out of it; respond uses it up, so the
    // callback must run only once.
    auto held = std::make_shared<HttpResponder>(std::move(responder));
    const bool head_only = request.head;
    HeadSender head([held, channel, label = order.label, head_only](std::optional<ReplyHead> reply) {
        if (!reply) reply = unavailable_reply_head(label, "the proxy worker ended before answering");
        std::move(*held).respond(proxied_response(std::move(*reply), label, head_only, channel));
    });
    // Held apart from the thread, so that a thread that never starts leaves
    // the head here to answer with.
    auto slot = std::make_shared<std::optional<HeadSender>>(std::move(head));
    // Copied before the order is moved into the thread's lambda; the catch below would otherwise
    // read a moved-from label.
    const std::string label = order.label;
    try {
        std::thread([state, order = std::move(order), request = std::move(request), slot, channel]() mutable {
            sys::set_thread_name("vyn-web-proxy");
            HeadSender sender = std::move(**slot);
            slot->reset();
            // The socket is dereferenced unchecked: handle_docs_request comes here only when there
            // is one. The captured state keeps it alive for this detached thread.
            cross_node_fetch(*state->broker_socket, state->home, order, request, std::move(sender),
                             BodySender(channel));
        }).detach();
    } catch (const std::system_error& e) {
        if (*slot)
            std::move(**slot).send(
                unavailable_reply_head(label, std::string("no proxy worker: ") + e.what()));
    }
}

}  // namespace

// Every outcome except the streamed one cancels the channel, because nothing will read from it: a
// head that does not build, a body that came whole with the head, and a HEAD request.
HttpResponse proxied_response(ReplyHead head, std::string_view label, bool head_only,
                              const std::shared_ptr<BodyChannel>& channel) {
    std::string why;
    if (head.status < 100 || head.status > 999)
        why = "status " + std::to_string(head.status);
    else if (const auto bad = std::ranges::find_if_not(head.headers, docs_header_builds);
             bad != head.headers.end())
        why = "invalid header " + bad->name;
    if (!why.empty()) {
        channel->cancel();
        return node_unavailable_response(label, "the owner's reply head does not build: " + why, head_only);
    }
    rewrite_owner_locations(head, label);
    HttpResponse r;
    r.status = head.status;
    r.headers = std::move(head.headers);
    if (head.body) {
        channel->cancel();
        if (!head_only) r.body = std::move(*head.body);
    } else if (head_only) {
        channel->cancel();
    } else {
        r.body = std::shared_ptr<HttpBodyStream>(channel);
    }
    return r;
}

// An environment value that http_port_text reads as 0 is passed over without an error: the
// configured port is next, then the default.
std::uint16_t configured_docs_port(std::optional<std::uint16_t> configured,
                                   std::optional<std::string_view> env_text) {
    if (env_text)
        if (const auto port = http_port_text(*env_text); port != 0) return port;
    return configured.value_or(docs_default_port);
}

// Port 0 asks the system for a free port; the real one is known only after the server has started.
std::uint16_t docs_listen_port(std::optional<std::uint16_t> configured,
                               std::optional<std::string_view> env_text, bool ephemeral) {
    return ephemeral ? 0 : configured_docs_port(configured, env_text);
}

// A node named "My Node" appears as my%20node in the path.
std::string docs_url_for(std::string_view node_name, std::uint16_t port) {
    return fmt::format("http://localhost:{}/{}/docs/", port, percent_encode_segment(ascii_lower(node_name)));
}

void handle_docs_request(const std::shared_ptr<const DocsState>& state, HttpRequest request,
                         HttpResponder responder) {
    const bool head = request.head.method == "HEAD";
    if (!head && request.head.method != "GET") {
        HttpResponse r;
        r.status = 405;
        r.headers = {{"allow", "GET, HEAD"}};
        r.body = std::string("GET only\n");
        std::move(responder).respond(std::move(r));
        return;
    }
    std::optional<std::string> range;
    if (auto value = request.head.header("range"); value && docs_visible_text(*value))
        range = std::string(*value);
    WebRoute route = route_web_request(state->home, state->docs_root, state->node_name, request.head.path,
                                       request.head.query, head);
    // Points into route, so route may be moved from as a whole only in the branch where this is
    // null.
    auto* proxy = std::get_if<route::Proxy>(&route);
    if (!proxy) {
        std::move(responder).respond(finish_route(std::move(route), head, range));
        return;
    }
    if (!state->broker_socket) {
        std::move(responder).respond(
            node_unavailable_response(proxy->order.label, no_daemon_to_proxy_text, head));
        return;
    }
    proxy_to_owner(state, std::move(proxy->order),
                   ProxyRequest{request.head.path, request.head.query, std::move(range), head},
                   std::move(responder));
}

DocsServer::DocsServer(std::unique_ptr<HttpServer> server, DocsPortPublish publish)
    : server_(std::move(server)), publish_(std::move(publish)) {}

DocsServer::~DocsServer() {
    stop();
}

// Publishing 0 withdraws the port before the server closes. publish_ is cleared so that the
// destructor, running after an explicit stop, does not publish a second time.
void DocsServer::stop() {
    if (publish_) {
        publish_(0);
        publish_ = {};
    }
    server_->stop();
}

std::expected<std::unique_ptr<DocsServer>, std::string> docs_server_open(DocsState state, std::uint16_t port,
                                                                         DocsPortPublish publish) {
    HttpServerConfig config;
    config.thread_name = "vyn-docs-server";
    config.listen = sys::SocketAddr::v4(127, 0, 0, 1, port);
    sys::SocketAddr v6;
    v6.family = sys::SocketAddr::Family::V6;
    v6.ip[15] = 1;
    config.also_listen = {v6};
    // Only this machine's own user, and only for a loopback name: other users
    // and pages that rebind a name of theirs to 127.0.0.1 reach nothing.
    config.same_user_only = true;
    config.allowed_hosts = {"localhost", "127.0.0.1", "[::1]"};
    // Without a broker socket the port is not published at all. Tested here because state is moved
    // from on the next line.
    if (!state.broker_socket) publish = {};
    auto shared = std::make_shared<const DocsState>(std::move(state));
    config.handler = [shared](HttpRequest request, HttpResponder responder) {
        handle_docs_request(shared, std::move(request), std::move(responder));
    };
    auto server = HttpServer::start(std::move(config));
    if (!server) return std::unexpected(server.error().message());
    // The port is read back from the server, since the one asked for may have been 0; a failed
    // start publishes nothing.
    if (publish) publish((*server)->port());
    return std::make_unique<DocsServer>(std::move(*server), std::move(publish));
}

std::expected<std::uint16_t, std::string> start_docs_server(const std::filesystem::path& home,
                                                            const std::filesystem::path& docs_root,
                                                            std::string node_name, std::uint16_t port,
                                                            std::optional<std::string> broker_socket,
                                                            DocsPortPublish publish) {
    auto server = docs_server_open(DocsState{home, docs_root, std::move(node_name), std::move(broker_socket)},
                                   port, std::move(publish));
    if (!server) return std::unexpected(server.error());
    // Read before release() gives up the pointer. As the destructor then never runs, neither does
    // its publish of 0.
    const std::uint16_t bound = (*server)->port();
    // The daemon's server lives as long as its process; nothing stops or joins it.
    (void)server->release();
    return bound;
}

}  // namespace vyn::web
