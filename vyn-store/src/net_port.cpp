/*
 * Keeps a port number as one line of decimal text in a file under the home directory; reading
 * gives none for a missing, unreadable or malformed file alike.
 */
#include "vyn/store/net_port.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "vyn/proto/limits.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

Path net_port_path_in(const Path& home) {
    return home / "net-port";
}

std::optional<std::uint16_t> net_port_parse(std::string_view text) {
    // Drops one newline, the one net_port_write adds; "8080\r\n" is still refused.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so the end check is what refuses "80x".
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> net_port_read(const Path& path) {
    auto text = sys::read_file_bounded(path, proto::limits::net_port_file_bytes);
    if (!text) return std::nullopt;
    return net_port_parse(*text);
}

IoResult<void> net_port_write(const Path& path, std::uint16_t port) {
    return write_atomic(path, fmt::format("{}\n", port));
}

}  // namespace vyn::store
