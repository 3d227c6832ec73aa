#pragma once
// The UDP port the node's peer endpoint was last bound on, kept in the home
// (`net-port`, 0600) so a restarted daemon binds it again and peers that
// remember the old address reach the new process at once. One decimal port
// and a line feed; anything else reads as no port (the next bind picks one).

#include <cstdint>
#include <optional>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

Path net_port_path_in(const Path& home);
// The port 1..65535 the file holds; none when it is missing, longer than a
// port's line, or not exactly one such number.
std::optional<std::uint16_t> net_port_read(const Path& path);
std::optional<std::uint16_t> net_port_parse(std::string_view text);
IoResult<void> net_port_write(const Path& path, std::uint16_t port);

}  // namespace vyn::store
