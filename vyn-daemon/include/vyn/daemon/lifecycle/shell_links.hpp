// The shells linked to an endpoint: the entries of its shells directory whose
// directory holds a current link token. The io bus signs what it forwards
// to them with the token, and the activity watcher tells them whether their
// owner is busy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::daemon::lifecycle {

struct ShellLink {
    std::string shell;
    std::string token;
    std::filesystem::path dir;  // the shell's directory, where its spool lives
    bool operator==(const ShellLink&) const = default;
};

// Sorted by shell name; empty when the owner id is not a valid endpoint id or
// the directory cannot be read.
std::vector<ShellLink> shell_links_list(const std::filesystem::path& endpoint_root, std::string_view owner);

// The line queued to a linked shell: the record stamped under the key of the
// shell's token (the shell host's one stamp).
std::string shell_link_line(std::string_view token, std::string_view record);

}  // namespace vyn::daemon::lifecycle
