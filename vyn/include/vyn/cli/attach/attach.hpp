// The attachments of `vyn send`: every path is checked before anything is
// served (so a bad second path serves nothing), then each file is handed to
// the daemon's serve host, which keeps a snapshot of its bytes, and the
// message carries a link to each snapshot. Nothing is pushed to the receiver.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyn/store/serving/registry.hpp"

namespace vyn::cli {

// The normalized paths in order, or the first refusal line; each line names
// the path as the user gave it.
std::expected<std::vector<std::filesystem::path>, std::string> validate_attachment_paths(
    const std::vector<std::filesystem::path>& paths);

// One attach request per path, in order; the references in the same order, or
// the first failure line. No paths: none, and the daemon is not contacted.
// Entries served before a failure stay served until their time runs out.
std::expected<std::vector<store::AttachmentRef>, std::string> serve_attachments(
    const std::vector<std::filesystem::path>& paths, std::uint64_t ttl_ms,
    const std::optional<std::string>& origin, const std::optional<std::string>& audience);

// The references as compact JSON (name, url, bytes); none for an empty list.
std::optional<std::string> attachments_json(const std::vector<store::AttachmentRef>& refs);

}  // namespace vyn::cli
