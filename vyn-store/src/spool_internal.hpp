// Pieces of the spool shared by its own files (enqueue and claims, maintenance,
// worker reaping) and by nobody else.
#pragma once

#include <filesystem>

#include "vyn/store/sqlite.hpp"

namespace vyn::store {

// "system clock before UNIX epoch", as an error value.
SqliteError spool_clock_error();

// The mark the worker reaper leaves beside a directory it removed
// ("<parent>/<name>.removed"): an enqueue to that directory fails instead of
// creating it again.
std::filesystem::path spool_removed_mark(const std::filesystem::path& dir);

}  // namespace vyn::store
