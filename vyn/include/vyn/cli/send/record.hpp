// The record of `vyn send` on its own, with its field table, so the send
// path can take it without the whole command line's records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/field_names.hpp"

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
    static constexpr auto fields() {
        return std::tuple{
            field("target", &Send::target),
            field("from", &Send::from),
            field("idle_only", &Send::idle_only),
            field("active_only", &Send::active_only),
            field("ephemeral", &Send::ephemeral),
            field("prefer_native", &Send::prefer_native),
            field("force_native", &Send::force_native),
            field("json_payload", &Send::json_payload),
            field("seal", &Send::seal),
            field("subnet", &Send::subnet),
            field("user_msg", &Send::user_msg),
            field("attachment", &Send::attachment),
            field("ttl", &Send::ttl),
            field("reply_to", &Send::reply_to),
        };
    }
};

}  // namespace vyn::cli::command
