// An adapter's strings/ tree as registration takes it from a source that
// someone else laid out (a repository, a release): checked whole, and copied
// into the home in copy mode.
#pragma once

#include <filesystem>
#include <optional>

#include "vyn/store/io_error.hpp"

namespace vyn::runtime::registry {

using Path = std::filesystem::path;

// Walks `source` (a missing one is an empty tree) and, when `destination` is
// given, copies it there: directories 0700, files 0600, a file of the same
// name overwritten. Refused, with one line naming the entry, and before
// anything is written when only checking:
// - `source` itself being a link;
// - a link that leads out of `source`, dangles, or names a directory (a link
//   to a file inside is copied as that file's bytes, never as a link);
// - a FIFO, socket or device;
// - more than limits::adapter_strings_tree_bytes of file bytes or
//   limits::adapter_strings_tree_entries entries.
store::IoResult<void> strings_tree_take(const Path& source, const std::optional<Path>& destination);

// Whether `inner` lies below `outer`, both with their links resolved.
bool path_strictly_inside(const Path& inner, const Path& outer);

// The manifest a registration reads: a regular file, or a link to one inside
// `adapter_dir`; never a FIFO or device, whose read would wait for ever.
store::IoResult<void> manifest_file_check(const Path& manifest, const Path& adapter_dir);

}  // namespace vyn::runtime::registry
