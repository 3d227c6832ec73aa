// `vyn fetch <URL> [DEST] [--force]`: pulls a served file through this node's
// own loopback docs server (whatever host a full URL names) and writes it
// through a temporary sibling and a rename. Exit 0 wrote the file, 3 the owner
// refused (an access decision), 1 anything else.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli {

struct FetchTarget {
    std::string node;  // lower-cased (ASCII)
    std::string path;  // "/" + what follows the node, query and fragment cut
    bool operator==(const FetchTarget&) const = default;
};

struct FetchError {
    bool refused = false;  // the owner refused: exit 3
    std::string text;      // one finished line
};

std::expected<FetchTarget, std::string> parse_fetch_url(std::string_view url);
std::expected<std::string, std::string> default_fetch_destination(std::string_view path);
std::expected<std::string, std::string> percent_decode_segment(std::string_view segment);

// The whole run: the written destination, or the failure.
std::expected<std::filesystem::path, FetchError> fetch_run(std::string_view url,
                                                           const std::optional<std::filesystem::path>& dest,
                                                           bool force);

// Prints the written path (standard output) or the failure (standard error);
// the exit code.
int fetch_command(std::string_view url, const std::optional<std::filesystem::path>& dest, bool force);

}  // namespace vyn::cli
