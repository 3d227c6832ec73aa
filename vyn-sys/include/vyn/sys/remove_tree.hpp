// Recursive removal that never follows a symbolic link: each directory is opened
// relative to its parent with O_NOFOLLOW, so a link swapped in mid-walk is removed
// as a link and what it points at is never touched. Used by the endpoint census.
#pragma once

#include <filesystem>
#include <string>

#include "vyn/sys/file.hpp"

namespace vyn::sys {

// Removes `path` and everything below it; a link at `path` is removed itself.
// Stops at the first failure, leaving what it had not removed yet.
Result<void> remove_tree(const std::filesystem::path& path);
// The same for the entry `name` of the folder open as `dir`; nothing there is no failure.
Result<void> remove_tree_at(const Fd& dir, const std::string& name);

}  // namespace vyn::sys
