// The drive socket's clients: each call opens a connection of its own, says
// hello as `brain`, sends one request and closes. Writes and clears return as
// soon as their frame is written; a take reads the one reply. Every failure
// (connect, hello, write, read, decode) comes back as its text, unretried.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::hubs {

// What one take handed over: each kind's pending value, when it was written
// under the token the take presented.
struct DriveResult {
    std::optional<std::string> frame;
    std::optional<std::string> activity;
    std::optional<std::string> attach;
    bool operator==(const DriveResult&) const = default;
};

std::expected<void, std::string> drive_write(std::string_view socket, std::string_view owner,
                                             std::string_view shell_id, std::string_view token,
                                             std::string_view frame);
std::expected<void, std::string> drive_activity_write(std::string_view socket, std::string_view owner,
                                                      std::string_view shell_id, std::string_view token,
                                                      std::string_view frame);
std::expected<void, std::string> drive_attach_write(std::string_view socket, std::string_view owner,
                                                    std::string_view shell_id, std::string_view token,
                                                    std::string_view frame);
std::expected<DriveResult, std::string> drive_take(std::string_view socket, std::string_view owner,
                                                   std::string_view shell_id, std::string_view token);
std::expected<void, std::string> drive_clear(std::string_view socket, std::string_view owner,
                                             std::string_view shell_id);

}  // namespace vyn::hubs
