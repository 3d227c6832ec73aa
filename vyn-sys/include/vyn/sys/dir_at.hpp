// A directory walked through one open descriptor of it: its entries come a
// batch per system call, and each name below it is looked up from that
// descriptor rather than resolved from the root again. For listings that
// visit every entry of a large directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::sys {

// The error the regular-only openers give for what an st_mode of `mode` stands for.
std::error_code not_regular_code(unsigned mode) noexcept;

struct DirEntry {
    std::string name;
    // What the entry itself is (a link is a Symlink, never looked through).
    EntryKind kind = EntryKind::Other;
};

// Opens a directory for walking and for lookups below it (a final link is followed).
Result<Fd> open_dir(const std::filesystem::path& dir);
// Every entry but "." and "..", in the directory's own order.
Result<std::vector<DirEntry>> dir_entries(const Fd& dir);
// What stands at `rel` below the directory; Missing for ENOENT and ENOTDIR.
Result<EntryKind> entry_kind_at(const Fd& dir, const std::string& rel, bool follow);
// Reads a whole regular file at `rel` below the directory (a final link is
// followed) of at most `max_bytes`: EFBIG for a longer one, and the same
// refusal of a FIFO, socket or device as read_file_bounded, without waiting.
Result<std::string> read_file_bounded_at(const Fd& dir, const std::string& rel, std::size_t max_bytes);

}  // namespace vyn::sys
