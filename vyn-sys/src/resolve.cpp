#include "vyn/sys/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "vyn/sys/socket_addr_raw.hpp"

namespace vyn::sys {

namespace {

class ResolverCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int code) const override { return ::gai_strerror(code); }
};

std::error_code invalid() {
    return {EINVAL, std::system_category()};
}

}  // namespace

const std::error_category& resolver_category() {
    static const ResolverCategory category;
    return category;
}

std::expected<std::vector<SocketAddr>, std::error_code> resolve_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid());
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(invalid());
    unsigned port = 0;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port > 65535) return std::unexpected(invalid());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // An empty host would make the resolver answer with this machine's own
    // addresses; a NUL would cut the name short.
    if (host.empty() || host.find('\0') != std::string_view::npos) return std::unexpected(invalid());

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string host_z(host), port_z(port_text);
    const int rc = ::getaddrinfo(host_z.c_str(), port_z.c_str(), &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
        return std::unexpected(std::error_code(rc, resolver_category()));
    }
    std::vector<SocketAddr> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage s{};
        std::copy_n(reinterpret_cast<const std::byte*>(a->ai_addr), a->ai_addrlen,
                    reinterpret_cast<std::byte*>(&s));
        if (auto addr = socket_addr_from_storage(s)) out.push_back(*addr);
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace vyn::sys
