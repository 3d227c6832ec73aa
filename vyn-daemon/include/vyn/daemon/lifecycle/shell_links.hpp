// The shells linked to an endpoint: the entries of its shells directory whose
// directory holds a readable "link.token". The io bus signs what it forwards
// to them with the token, and the activity watcher tells them whether their
// owner is busy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::daemon::lifecycle {

// A token file larger than this is not a token and the shell counts as unlinked.
inline constexpr std::size_t link_token_file_bytes = 4096;

struct ShellLink {
    std::string shell;
    std::string token;
    std::filesystem::path dir;  // the shell's directory, where its spool lives
    bool operator==(const ShellLink&) const = default;
};

// Sorted by shell name; empty when the owner id is not a valid endpoint id or
// the directory cannot be read.
std::vector<ShellLink> shell_links_list(const std::filesystem::path& endpoint_root, std::string_view owner);

// The key of a shell's channel: the SHA-256 of its token text.
// The line queued to a linked shell: hex HMAC-SHA-256 of the record, a space, the record.
std::string shell_link_line(std::string_view token, std::string_view record);

}  // namespace vyn::daemon::lifecycle
