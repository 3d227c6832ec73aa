#pragma once
// The docs server: the daemon's loopback web server, on 127.0.0.1 and ::1 at
// one port, serving only this machine's own user and only requests addressed
// to a loopback name (a page elsewhere cannot aim the user's browser at it).
// Every URL begins with a node segment; this node's documentation is under
// "/<node>/docs/". A request for another node's resource goes to that node
// through the web proxy, on a "vyn-web-proxy" thread of its own, and the
// owner's answer streams back. The server runs on its thread
// "vyn-docs-server" for the daemon's life; its port goes to the publisher the
// daemon hands in (the serve host's cell that DocsStatus answers from).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/web/http/http_server.hpp"
#include "vyn/web/proxy/web_proxy.hpp"

namespace vyn::web {

// What every request of one server shares, read-only.
struct DocsState {
    std::filesystem::path home;
    std::filesystem::path docs_root;
    std::string node_name;
    // The broker's socket: forwarded requests reach the peer network through
    // it. Without one the server answers local requests only and publishes no port.
    std::optional<std::string> broker_socket;
};

// VYN_DOCS_PORT's text (trimmed, a decimal port other than 0) when it reads,
// else the configured port, else 5474.
std::uint16_t configured_docs_port(std::optional<std::uint16_t> configured,
                                   std::optional<std::string_view> env_text);
// 0 with the ephemeral switch (the system picks), else configured_docs_port.
std::uint16_t docs_listen_port(std::optional<std::uint16_t> configured,
                               std::optional<std::string_view> env_text, bool ephemeral);
inline constexpr std::uint16_t docs_default_port = 5474;

// "http://localhost:<port>/<node lower-cased, encoded as one segment>/docs/"
std::string docs_url_for(std::string_view node_name, std::uint16_t port);

// Where a server with a broker publishes its bound port, and 0 when it stops.
using DocsPortPublish = std::function<void(std::uint16_t port)>;

// One docs server; stopping it (or dropping it) unpublishes its port.
class DocsServer {
  public:
    DocsServer(std::unique_ptr<HttpServer> server, DocsPortPublish publish);
    ~DocsServer();
    std::uint16_t port() const { return server_->port(); }
    void stop();

  private:
    std::unique_ptr<HttpServer> server_;
    DocsPortPublish publish_;
};

// Binds and starts a server; the bind's error text when 127.0.0.1 cannot be
// bound (::1 that cannot be is left out). Only a server with a broker
// publishes: without one it forwards nothing and is no node's web view.
std::expected<std::unique_ptr<DocsServer>, std::string> docs_server_open(DocsState state, std::uint16_t port,
                                                                         DocsPortPublish publish = {});

// The daemon's one server: started once, kept until the process ends. The
// bound port, or the error text.
std::expected<std::uint16_t, std::string> start_docs_server(const std::filesystem::path& home,
                                                            const std::filesystem::path& docs_root,
                                                            std::string node_name, std::uint16_t port,
                                                            std::optional<std::string> broker_socket,
                                                            DocsPortPublish publish);

// The answer to one request, given to the server's responder: local answers
// at once, forwarded ones when the owner's head arrives.
void handle_docs_request(const std::shared_ptr<const DocsState>& state, HttpRequest request,
                         HttpResponder responder);

// The answer an owner's reply head makes: its redirects (300-399, a location
// rooted at "/" but not "//") put back under `label`, the body from the head
// or streamed from the channel (none for a HEAD); or the 502 "the owner's
// reply head does not build: ..." for a status or header HTTP cannot carry.
HttpResponse proxied_response(ReplyHead head, std::string_view label, bool head_only,
                              const std::shared_ptr<BodyChannel>& channel);

}  // namespace vyn::web
