/*
 * Finds which local IPv4 address this machine would use to reach a given host, by connecting a UDP
 * socket and asking for its own address. The text form turns any failure into the wildcard
 * address.
 */
#include "vyn/sys/lan_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

std::expected<std::string, std::error_code> lan_local_address(std::string_view ipv4, std::uint16_t port) {
    auto last_error = [] { return std::error_code(errno, std::generic_category()); };
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return std::unexpected(last_error());

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return std::unexpected(last_error());

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string target(ipv4);
    // Malformed text yields 0 without setting errno, so a fixed error is returned. Host names are
    // refused too, as nothing is resolved here.
    if (::inet_pton(AF_INET, target.c_str(), &remote.sin_addr) != 1)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Connecting a datagram socket sends no packet. It makes the kernel choose a route, and with
    // it the source address that replaces the wildcard bound above.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return std::unexpected(last_error());

    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return std::unexpected(last_error());
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text)) return std::unexpected(last_error());
    return std::string(text);
}

std::string lan_host_fallback(std::error_code) {
    return "0.0.0.0";
}

std::string lan_host_text(std::string_view ipv4, std::uint16_t port) {
    auto found = lan_local_address(ipv4, port);
    return found ? *found : lan_host_fallback(found.error());
}

}  // namespace vyn::sys
