#pragma once
// A small HTTP/1.1 server on a thread of its own: one single-threaded event
// loop runs the listeners, every connection and every handler call. The docs
// server and the LAN bootstrap listener are two of them with their own
// handlers. Requests are GET-like: the server never reads a request body (a
// request that announces one is answered and its connection closed), keeps
// HTTP/1.1 connections open between requests and closes HTTP/1.0 ones.
//
//     HttpServerConfig config;
//     config.listen = {sys::SocketAddr::v4(127, 0, 0, 1, 0)};
//     config.handler = [](HttpRequest request, HttpResponder responder) {
//         std::move(responder).respond(HttpResponse{...});
//     };
//     auto server = HttpServer::start(std::move(config));   // bound on return
//     server->port();
//
// Asio stays inside the implementation; handlers see plain records.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/sys/socket_addr.hpp"
#include "vyn/web/http/http_message.hpp"

namespace vyn::web {

struct HttpRequest {
    HttpRequestHead head;
    sys::SocketAddr peer;
    bool head_only() const { return head.method == "HEAD"; }
};

namespace detail {
struct ReplySlot;
}

// The one answer a handler owes its request. `respond` may be called from any
// thread, once; a responder dropped without answering answers 500 and closes
// the connection.
class HttpResponder {
  public:
    explicit HttpResponder(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
    HttpResponder(HttpResponder&&) noexcept = default;
    HttpResponder& operator=(HttpResponder&&) noexcept = default;
    HttpResponder(const HttpResponder&) = delete;
    HttpResponder& operator=(const HttpResponder&) = delete;
    ~HttpResponder();

    void respond(HttpResponse response) &&;

  private:
    std::shared_ptr<detail::ReplySlot> slot_;
};

using HttpHandler = std::function<void(HttpRequest, HttpResponder)>;

struct HttpServerConfig {
    // The thread's name (at most 15 characters are kept).
    std::string thread_name = "vyn-http";
    // The first address must bind; its port (the picked one for 0) is the
    // server's port.
    sys::SocketAddr listen;
    // Further addresses bound at the same port; one that cannot bind is skipped.
    std::vector<sys::SocketAddr> also_listen;
    // Serve only connections of this process's own user (the loopback servers).
    bool same_user_only = false;
    // When not empty, the host names (without a port, ASCII case ignored) a
    // request's Host header may carry; another answers 421. HTTP/1.1 requires
    // the header; HTTP/1.0 may leave it out.
    std::vector<std::string> allowed_hosts;
    HttpHandler handler;
    // Called with the bound port after the bind and before the first request
    // can be served, on the starting thread.
    std::function<void(std::uint16_t port)> on_bound;
    // The waits and the connection bound, from limits.hpp; tests shorten them.
    std::chrono::milliseconds first_byte_wait;
    std::chrono::milliseconds head_wait;
    std::chrono::milliseconds idle_wait;
    std::chrono::milliseconds write_wait;
    std::size_t max_connections;

    HttpServerConfig();
};

// Why a start failed: the first address would not bind, or the loop's thread
// would not start (callers word the two apart).
struct HttpStartError {
    enum class Step { Bind, Thread } step = Step::Bind;
    std::error_code code;
    std::string message() const { return code.message(); }
};

class HttpServer {
  public:
    // Binds, then starts the thread.
    static std::expected<std::unique_ptr<HttpServer>, HttpStartError> start(HttpServerConfig config);

    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // The addresses actually listened on.
    std::vector<sys::SocketAddr> listening() const;
    // Closes the listeners and every connection, and joins the thread.
    // Answers that come later are dropped.
    void stop();

    struct Impl;

  private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::web
