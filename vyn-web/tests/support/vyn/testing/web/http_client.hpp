#pragma once
// Clients of the tests of the HTTP servers: raw bytes over a loopback socket
// (malformed heads, exact framing), and a reading of the raw answer into its
// status, headers and body (a content-length body, a chunked one, or one that
// runs to the end of the connection).

#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/sys/socket_addr.hpp"
#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/sys/unix_socket.hpp"

namespace vyn::testing::web {

// A connection of its own to 127.0.0.1 (or the address given) at `port`.
class RawHttp {
  public:
    explicit RawHttp(std::uint16_t port, sys::SocketAddr at = sys::SocketAddr::v4(127, 0, 0, 1, 0)) {
        at.port = port;
        auto fd = sys::tcp_connect_loopback(at, std::chrono::seconds(5));
        if (fd) fd_ = std::move(*fd);
    }
    bool connected() const { return fd_.valid(); }

    bool send(std::string_view bytes) {
        auto wrote = sys::socket_write_all(fd_.get(), std::as_bytes(std::span(bytes.data(), bytes.size())));
        return wrote.has_value();
    }
    // Everything until the peer closes, or until `wait` has passed.
    std::string read_to_close(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::array<std::byte, 65'536> buf{};
            auto got = sys::socket_read(fd_.get(), buf, deadline);
            if (!got || *got == 0) break;
            out.append(reinterpret_cast<const char*>(buf.data()), *got);
        }
        closed_ = true;
        return out;
    }
    // Reads until `bytes` holds at least `at_least` bytes or `wait` passes.
    std::string read_some(std::size_t at_least, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (out.size() < at_least) {
            std::array<std::byte, 65'536> buf{};
            auto got = sys::socket_read(fd_.get(), buf, deadline);
            if (!got || *got == 0) break;
            out.append(reinterpret_cast<const char*>(buf.data()), *got);
        }
        return out;
    }
    // Whether the server closed the connection within `wait` (nothing more arrives).
    bool closed_within(std::chrono::milliseconds wait) {
        std::array<std::byte, 1024> buf{};
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto got = sys::socket_read(fd_.get(), buf, deadline);
            if (!got) return got.error() != std::errc::timed_out;
            if (*got == 0) return true;
        }
    }

  private:
    sys::SocketFd fd_;
    bool closed_ = false;
};

// One answer read out of raw bytes.
struct RawAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    bool chunked = false;
    std::size_t consumed = 0;  // bytes of the input this answer took

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < n.size(); ++i)
                same &= std::tolower(static_cast<unsigned char>(n[i])) ==
                        std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return v;
        }
        return std::nullopt;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& h : headers)
            out.push_back(h.first);
        return out;
    }
};

// The first answer in `raw`; `head_only` for the answer to a HEAD (no body
// whatever the headers say). None when the bytes hold no whole head.
inline std::optional<RawAnswer> parse_answer(std::string_view raw, bool head_only = false) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
    RawAnswer a;
    a.status = std::stoi(std::string(raw.substr(9, 3)));
    const std::string_view head = raw.substr(0, end);
    const auto first_eol = head.find("\r\n");
    std::string_view lines =
        first_eol == std::string_view::npos ? std::string_view() : head.substr(first_eol + 2);
    while (!lines.empty()) {
        const auto eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        const auto colon = line.find(':');
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (eol == std::string_view::npos) break;
        lines.remove_prefix(eol + 2);
    }
    std::string_view rest = raw.substr(end + 4);
    a.consumed = end + 4;
    if (head_only) return a;
    if (auto te = a.header("transfer-encoding"); te && *te == "chunked") {
        a.chunked = true;
        for (;;) {
            const auto eol = rest.find("\r\n");
            if (eol == std::string_view::npos) break;
            const std::size_t n = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
            a.consumed += eol + 2;
            rest.remove_prefix(eol + 2);
            if (n == 0) {
                a.consumed += 2;
                break;
            }
            a.body.append(rest.substr(0, n));
            rest.remove_prefix(std::min(rest.size(), n + 2));
            a.consumed += n + 2;
        }
    } else if (auto cl = a.header("content-length")) {
        const std::size_t n = std::stoul(*cl);
        a.body = std::string(rest.substr(0, n));
        a.consumed += a.body.size();
    } else {
        a.body = std::string(rest);
        a.consumed += rest.size();
    }
    return a;
}

// Sends one request on a connection of its own and reads to the close.
inline std::optional<RawAnswer> raw_request(std::uint16_t port, std::string_view request,
                                            bool head_only = false,
                                            sys::SocketAddr at = sys::SocketAddr::v4(127, 0, 0, 1, 0)) {
    RawHttp c(port, at);
    if (!c.connected() || !c.send(request)) return std::nullopt;
    return parse_answer(c.read_to_close(), head_only);
}

// "GET <path> HTTP/1.1" with Host localhost and Connection: close.
inline std::string get_request(std::string_view path, std::string_view method = "GET",
                               std::string_view extra_headers = {}) {
    std::string out(method);
    out += " ";
    out += path;
    out += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    out += extra_headers;
    out += "\r\n";
    return out;
}

}  // namespace vyn::testing::web
