// Stand-ins for the serve host and the docs server in tests: a scripted serve
// host on the home's seed socket (the daemon's own seed server with a serve
// entry of the test's), and a one-reply-per-connection HTTP server on
// 127.0.0.1 that records the requests it got.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/daemon/serve_records.hpp"

namespace vyn::serve_test {

// Answers every serve request with `script(request)` and keeps the requests.
class ScriptedServeHost {
  public:
    using Script = std::function<daemon::ServeResult(const daemon::ServeRequest&)>;
    explicit ScriptedServeHost(Script script, std::string name = {})
        : name_(name.empty() ? daemon::seed_socket_name().value() : std::move(name)),
          map_(daemon::seed_map_new()),
          script_(std::move(script)) {
        daemon::SeedServeOptions options;
        options.serve = [this](const proto::Json& payload) -> proto::Json {
            auto request = daemon::serve_request_read(payload);
            if (!request) return daemon::serve_result_json(daemon::serve_outcome::Refused{request.error()});
            {
                std::lock_guard lock(mu_);
                requests_.push_back(*request);
            }
            return daemon::serve_result_json(script_(*request));
        };
        served_ = std::async(std::launch::async,
                             [this, options] { return daemon::seed_serve(name_, map_, options); });
        for (int i = 0; i < 2500 && !daemon::seed_ping(name_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~ScriptedServeHost() {
        (void)daemon::seed_stop(name_);
        (void)served_.get();
    }
    const std::string& name() const { return name_; }
    std::vector<daemon::ServeRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // The requests other than the docs port lookups.
    std::vector<daemon::ServeRequest> acting_requests() {
        std::vector<daemon::ServeRequest> out;
        for (auto& r : requests())
            if (!std::holds_alternative<daemon::serve_op::DocsStatus>(r)) out.push_back(r);
        return out;
    }

  private:
    std::string name_;
    std::shared_ptr<daemon::SeedMap> map_;
    Script script_;
    std::mutex mu_;
    std::vector<daemon::ServeRequest> requests_;
    std::future<std::expected<void, wire::IoError>> served_;
};

// Sends the raw replies in order, one per connection, then closes each.
class TinyHttpServer {
  public:
    explicit TinyHttpServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TinyHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    void run() {
        for (const auto& reply : replies_) {
            int conn = -1;
            while (!stop_ && conn < 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) == 1) conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            }
            if (conn < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd p{conn, POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1) break;
                const ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                requests_.push_back(head);
            }
            std::string_view rest = reply;
            while (!rest.empty()) {
                const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::shutdown(conn, SHUT_RDWR);
            ::close(conn);
        }
    }

    std::vector<std::string> replies_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The working directory for a block of a test.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

}  // namespace vyn::serve_test
