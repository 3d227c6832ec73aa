#pragma once
// Who is at the other end of a local socket, as the kernel recorded it when the
// connection was made.

#include <cstdint>
#include <expected>
#include <system_error>

namespace vyn::sys {

// The process id of the other end at connect time; 0 when the kernel has none
// to give (a peer in another pid namespace).
std::expected<std::uint32_t, std::error_code> socket_peer_pid(int fd);

}  // namespace vyn::sys
