// A code-hosting service stand-in for the release downloads over HTTP: a
// loopback server on a free port that answers GET by path from a table the
// test fills (any other path is a 404), one request per connection, and keeps
// the paths it was asked for. Plain HTTP: the client is the same either way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {

// Runs a small HTTP/1.1 responder on its own thread for as long as the object lives. The
// constructor binds the socket and starts the thread, which takes connections one after another,
// so a slow client delays those queued behind it. The test's thread fills the table while the
// server thread reads it and records paths; both go through one mutex, so replies may be changed
// between requests.
class ReleaseServer {
  public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string headers;  // extra header lines, each ending in "\r\n"
    };

    ReleaseServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // The bind used port 0, so the kernel picked the port; it has to be read back before
        // origin() can name it.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;
    ~ReleaseServer() {
        // The flag must be set before the join, or run() would never leave its loop. The socket is
        // closed only after the join, so the thread never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(const std::string& path, Reply reply) {
        std::lock_guard lock(mu_);
        replies_[path] = std::move(reply);
    }
    void set(const std::string& path, std::string body) { set(path, Reply{200, std::move(body), {}}); }
    void clear() {
        std::lock_guard lock(mu_);
        replies_.clear();
        asked_.clear();
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mu_);
        return asked_;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets an idle loop look at stop_ again, which bounds how long the
            // destructor waits when no client is connected.
            if (::poll(&p, 1, 50) != 1) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            serve(conn);
            ::shutdown(conn, SHUT_RDWR);
            ::close(conn);
        }
    }

    void serve(int conn) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return;
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // "GET /path HTTP/1.1"
        const auto first = head.find(' ');
        const auto second = head.find(' ', first + 1);
        // For "GET /a HTTP/1.1" first is 3 and second is 6, so two characters from index 4 give
        // "/a". A query string stays part of the path and so of the table key.
        const std::string path = first == std::string::npos ? "" : head.substr(first + 1, second - first - 1);
        Reply reply{404, "not here", {}};
        {
            std::lock_guard lock(mu_);
            // Recorded before the lookup, so paths answered with 404 show up in asked() too.
            asked_.push_back(path);
            if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        }
        const std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Length: " +
                                std::to_string(reply.body.size()) + "\r\n" + reply.headers +
                                "Connection: close\r\n\r\n" + reply.body;
        std::string_view rest = out;
        while (!rest.empty()) {
            // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that hung up into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> asked_;
    std::thread thread_;
};

}  // namespace vyn::test
