// The tunnel socket's clients. Each call opens its own connection, says hello
// as `brain`, writes one request and (where there is a reply) reads one frame.
// Connect, hello, write, read and parse failures come back as their text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::hubs {

enum class TunnelEnd { Owner, Shell };

struct TunnelRecvResult {
    std::string bytes;
    bool finished = false;
};

// The pair (owner stream, shell stream), or the hub's failure text.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> tunnel_ensure(std::string_view socket,
                                                                                  std::string_view owner,
                                                                                  std::string_view shell_id,
                                                                                  std::string_view token);
std::expected<std::optional<std::uint64_t>, std::string> tunnel_resolve(std::string_view socket,
                                                                        std::string_view owner,
                                                                        std::string_view shell_id, TunnelEnd end,
                                                                        std::string_view token);
std::expected<void, std::string> tunnel_send(std::string_view socket, std::uint64_t stream_id,
                                             std::string_view bytes, bool finish);
std::expected<TunnelRecvResult, std::string> tunnel_recv(std::string_view socket, std::uint64_t stream_id);
std::expected<void, std::string> tunnel_clear(std::string_view socket, std::string_view owner,
                                              std::string_view shell_id);

}  // namespace vyn::hubs
