// The element objects of `vyn endpoint gc --json`: one per classified
// directory, one per directory that qualified but could not be removed. Paths
// and directory names are display text (lossy), so a name that is not UTF-8
// never fails the listing.
#pragma once

#include <filesystem>
#include <string_view>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::store {
struct PerchCensusEntry;
}

namespace vyn::cli {

// id, path, depth, class, reaped, remedy (null for a class without one).
JsonDoc gc_entry_json(const store::PerchCensusEntry& entry);
// path, error.
JsonDoc gc_failure_json(const std::filesystem::path& path, std::string_view error);

}  // namespace vyn::cli
