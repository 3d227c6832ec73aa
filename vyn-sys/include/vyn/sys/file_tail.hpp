// Keeping a file that another process appends to within a bound, by cutting
// its head and keeping its tail while that process goes on writing: for the
// files vyn hands a program as its standard error.
#pragma once

#include <cstdint>
#include <filesystem>

#include "vyn/sys/file.hpp"

namespace vyn::sys {

// Which file a name stood for, to tell it from one put in its place later.
struct FileIdentity {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file of one name at `path`, not through a
// final link (is_not_regular holds for anything else).
Result<FileIdentity> sole_file_identity(const std::filesystem::path& path);

// When the file at `path` is still `identity` and holds more than
// `over_bytes`, its head is cut so that at least its last `keep_bytes`
// remain (less than a block more where the file system can take a range out
// of a file in place; exactly them where it must be copied). Whether it was cut.
//
// The writer must have opened it O_APPEND: its next write then lands at the
// new end, not past a hole where the old one was. Where the tail is copied, a
// write that comes between the last look and the cut can be lost; in place,
// the file system orders the two.
Result<bool> keep_file_tail(const std::filesystem::path& path, const FileIdentity& identity,
                            std::uint64_t over_bytes, std::uint64_t keep_bytes);

}  // namespace vyn::sys
