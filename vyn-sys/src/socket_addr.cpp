#include "vyn/sys/socket_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "vyn/sys/socket_addr_raw.hpp"

namespace vyn::sys {

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                          std::uint16_t port) {
    SocketAddr s;
    s.family = Family::V4;
    s.ip[0] = a;
    s.ip[1] = b;
    s.ip[2] = c;
    s.ip[3] = d;
    s.port = port;
    return s;
}

bool SocketAddr::is_loopback() const {
    if (family == Family::V4) return ip[0] == 127;
    static constexpr std::array<std::uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (ip == v6_loopback) return true;
    const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                        ip[10] == 0xFF && ip[11] == 0xFF;
    return mapped && ip[12] == 127;
}

std::string SocketAddr::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family == Family::V4) {
        ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
        return fmt::format("{}:{}", buf, port);
    }
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned port = 0;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port > 65535) return std::nullopt;

    SocketAddr a;
    a.port = static_cast<std::uint16_t>(port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner(host.substr(1, host.size() - 2));
        if (::inet_pton(AF_INET6, inner.c_str(), a.ip.data()) != 1) return std::nullopt;
        a.family = SocketAddr::Family::V6;
        return a;
    }
    std::string v4(host);
    if (::inet_pton(AF_INET, v4.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.family = SocketAddr::Family::V4;
    return a;
}

RawSocketAddr socket_addr_to_raw(const SocketAddr& a) {
    RawSocketAddr raw;
    if (a.family == SocketAddr::Family::V4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&raw.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(a.port);
        std::memcpy(&in->sin_addr, a.ip.data(), 4);
        raw.len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&raw.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(a.port);
        std::memcpy(&in6->sin6_addr, a.ip.data(), 16);
        raw.len = sizeof(sockaddr_in6);
    }
    return raw;
}

std::optional<SocketAddr> socket_addr_from_raw(const sockaddr* addr, socklen_t len) {
    if (!addr) return std::nullopt;
    const bool fits = (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) ||
                      (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6)));
    if (!fits) return std::nullopt;
    sockaddr_storage s{};
    std::memcpy(&s, addr, addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    auto a = socket_addr_from_storage(s);
    if (!a) return std::nullopt;
    return *a;
}

std::expected<SocketAddr, std::error_code> socket_addr_from_storage(const sockaddr_storage& s) {
    SocketAddr a;
    if (s.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
        a.family = SocketAddr::Family::V4;
        std::memcpy(a.ip.data(), &in->sin_addr, 4);
        a.port = ntohs(in->sin_port);
        return a;
    }
    if (s.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
        a.family = SocketAddr::Family::V6;
        std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
        a.port = ntohs(in6->sin6_port);
        return a;
    }
    return std::unexpected(std::error_code(EAFNOSUPPORT, std::system_category()));
}

}  // namespace vyn::sys
