// The record of `vyn send` on its own, so the send path can take it without
// the whole command line's records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyn::cli::command {

struct Send {
    std::string target;
    std::optional<std::string> from;
    bool idle_only = false;
    bool active_only = false;
    bool ephemeral = false;
    bool prefer_native = false;
    bool force_native = false;
    std::optional<std::string> json_payload;
    bool seal = false;
    std::optional<std::string> subnet;
    bool user_msg = false;
    std::vector<std::filesystem::path> attachment;
    std::optional<std::string> ttl;
    std::optional<std::string> reply_to;
};

}  // namespace vyn::cli::command
