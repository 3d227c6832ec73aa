// Keeps the files that translation programs write their standard error to
// within `translation_errors_bytes`: one watch of the file system for the
// whole process, served on the terminals' loop, and no descriptor per
// program (a session's descriptors are what bounds how many start at once).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace vyn::term {

// Starts keeping the file (which its program opened O_APPEND) to its bound;
// the number that ends it.
std::expected<int, std::error_code> errors_bound_watch(const std::filesystem::path& file);
void errors_bound_unwatch(int watch);

}  // namespace vyn::term
