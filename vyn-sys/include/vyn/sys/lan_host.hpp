#pragma once
// This machine's LAN address as the LAN bootstrap names its base address: the
// local end of a UDP socket connected toward a documentation address (a UDP
// connect sends nothing), so the routing table picks the interface.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vyn::sys {

// The address the search aims at: TEST-NET-1, port 9 (discard).
inline constexpr std::string_view lan_probe_ipv4 = "192.0.2.1";
inline constexpr std::uint16_t lan_probe_port = 9;

// Binds a UDP socket to 0.0.0.0 with a port the system picks, connects it to
// `ipv4`:`port` and returns the local end's IPv4 address as text.
std::expected<std::string, std::error_code> lan_local_address(std::string_view ipv4 = lan_probe_ipv4,
                                                               std::uint16_t port = lan_probe_port);

// What the host text is when the search failed: the error is dropped, "0.0.0.0".
std::string lan_host_fallback(std::error_code error);

// The search's answer, or the fallback.
std::string lan_host_text(std::string_view ipv4 = lan_probe_ipv4, std::uint16_t port = lan_probe_port);

}  // namespace vyn::sys
