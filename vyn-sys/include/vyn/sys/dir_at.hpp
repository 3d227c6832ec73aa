// A directory walked through one open descriptor of it: its entries come a
// batch per system call, and each name below it is looked up from that
// descriptor rather than resolved from the root again. For listings that
// visit every entry of a large directory.
#pragma once

#include <cstddef>
#include <expected>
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

// Why a walk below a directory stopped: the folder it stopped at, and what
// stood there. text(): "<at> is a symbolic link, which vyn does not follow",
// "<at> is not a folder", "<at> belongs to another user", or the system's word.
struct DirWalkError {
    std::filesystem::path at;
    std::error_code code;
    std::string text() const;
};
// Opens the folder `rel` (relative, no "..") below the folder open as `base`,
// which is the folder `base_path` (for the error's path only), one component
// at a time: each opened from its parent without following a link, and made
// (0700) when missing and `create`. A link, anything but a folder, or a folder
// owned by another user on the way stops it: nothing below that is looked at,
// made or changed, so a link planted there cannot carry the walk outside.
std::expected<Fd, DirWalkError> open_dir_below(const Fd& base, const std::filesystem::path& base_path,
                                               const std::filesystem::path& rel, bool create);
// Copies the tree at `source` (followed as it is: the caller has checked it
// holds no link or special file) to the new entry `name` of the folder open as
// `dir`, which must not exist (EEXIST). Folders are made 0700, files 0700 when
// the source's is executable by anyone and 0600 otherwise, each made afresh
// from `dir` without following a link, whatever the umask.
Result<void> copy_tree_into(const std::filesystem::path& source, const Fd& dir, const std::string& name);
// Puts the entry `from` of the folder open as `dir` at `to` in the same folder
// in one step: swapped with what stands at `to` (which is left at `from`) or,
// when nothing stands there, renamed. True when something was swapped out.
Result<bool> place_at(const Fd& dir, const std::string& from, const std::string& to);

}  // namespace vyn::sys
