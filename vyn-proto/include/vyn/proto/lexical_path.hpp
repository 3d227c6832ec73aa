#pragma once
// A path made absolute and clean by its text alone, as the served paths and
// attachments are recorded: links are not followed and the path need not exist.

#include <expected>
#include <filesystem>
#include <string>

namespace vyn::proto {

// Absolute against `base` (itself absolute), then "." dropped and ".." taking
// the component before it (nothing at the root). An empty path fails
// "cannot make an empty path absolute".
std::expected<std::filesystem::path, std::string> lexical_absolute(const std::filesystem::path& path,
                                                                   const std::filesystem::path& base);
// The same against the current directory.
std::expected<std::filesystem::path, std::string> lexical_absolute(const std::filesystem::path& path);

}  // namespace vyn::proto
