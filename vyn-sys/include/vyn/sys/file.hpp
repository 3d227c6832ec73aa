// File primitives of the platform layer: opening (always close-on-exec),
// whole writes, durable flushes, renames and directory creation with a mode.
// The store and every module above it reach the file system through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

template <class T>
using Result = std::expected<T, std::error_code>;

// errno of the failed call, in the system category.
std::error_code last_error() noexcept;
std::error_code errno_code(int err) noexcept;

// Every opener below but open_read_any opens regular files only, and never
// waits to find out: a FIFO, socket, device or directory at the name fails at
// once with an error for which is_not_regular holds (its message says what
// stood there; a directory is EISDIR). A FIFO planted in the home must not
// hang a command or a daemon.
bool is_not_regular(std::error_code ec) noexcept;

// Opens a regular file for reading (a final link is followed).
Result<Fd> open_read(const std::filesystem::path& path);
// Opens whatever the name stands for, FIFOs included, and may wait on it: only
// for a file the user named on the command line, as `cat` would.
Result<Fd> open_read_any(const std::filesystem::path& path);
// Opens a regular file for reading without following a final link (ELOOP):
// for trees that someone else laid out.
Result<Fd> open_read_regular(const std::filesystem::path& path);
// Opens a regular file for reading that is this name's alone: a final link is
// not followed and a file with more than one name (a hard link) is refused,
// each with an error for which is_not_regular holds and whose message says
// what stood there. For a file whose mode is set through the descriptor, or
// whose target must not be read at all.
Result<Fd> open_read_sole(const std::filesystem::path& path);
// What open_read_sole would refuse at the name, looked at without opening it
// (for a file another library opens, which cannot be handed a descriptor):
// none when nothing stands there (or it cannot be looked at) or when it is a
// regular file of one name.
std::optional<std::error_code> sole_file_refusal(const std::filesystem::path& path);
// Creates a new file for writing; fails with EEXIST when any entry has that name.
Result<Fd> create_exclusive(const std::filesystem::path& path, unsigned mode);
// The three below never follow a final link (ELOOP): every file vyn writes is
// its own, and a link planted at its name must not carry the bytes elsewhere.
// Nor may a second name (a hard link) of a file elsewhere: the two that write
// refuse a file with more than one name (is_not_regular holds), and nothing
// of it is cut or written.
// Opens for writing, creating when missing and truncating what was there.
Result<Fd> open_truncate(const std::filesystem::path& path, unsigned mode);
// Opens for appending, creating when missing.
Result<Fd> open_append(const std::filesystem::path& path, unsigned mode);
// Opens for writing, creating when missing and never truncating (lock files).
Result<Fd> open_no_truncate(const std::filesystem::path& path, unsigned mode);

// Writes every byte, repeating short writes and EINTR.
Result<void> write_all(const Fd& fd, std::string_view bytes);
// Writes `bytes` over an existing regular file of exactly their length, where
// its bytes lie: no entry is made or renamed in its directory, so a watch on
// the directory does not wake. Not atomic: a reader may meet a mix of old and
// new bytes. False, with nothing written, when the name holds no such file
// (missing, a link, not a regular file, a file with a second name, another
// length).
Result<bool> overwrite_same_size(const std::filesystem::path& path, std::string_view bytes);
// Reads from the current offset to the end.
Result<std::string> read_all(const Fd& fd);
// Reads from the current offset until the end or until `max_bytes` have come,
// whichever is first (a pipe's reader stops taking more than it will keep).
Result<std::string> read_up_to(const Fd& fd, std::size_t max_bytes);
// Everything from byte `offset` to the end of the file, read with pread (the file position is untouched).
Result<std::string> read_from(const Fd& fd, std::uint64_t offset);
// At most `max_bytes` from byte `offset` (pread, repeating short reads); fewer
// only at the end of the file.
Result<std::string> read_at(const Fd& fd, std::uint64_t offset, std::size_t max_bytes);
// Writes every byte at byte `offset` (pwrite; the file position is untouched).
Result<void> write_all_at(const Fd& fd, std::uint64_t offset, std::string_view bytes);
// Reads a whole regular file.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads all of a file the user named, which may be a FIFO (see open_read_any).
Result<std::string> read_given_file(const std::filesystem::path& path);
// Reads a whole file of at most `max_bytes`; EFBIG for a longer one, found
// without reading more than one byte past the bound.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);
// The same without following a final link: a link at the name is refused
// with an error for which is_not_regular holds, and nothing of its target is
// read (for a store vyn replaces by rename, whose link would be dropped on
// the next save anyway).
Result<std::string> read_file_bounded_no_follow(const std::filesystem::path& path, std::size_t max_bytes);
// Sets a file's modification (and access) time to now; ENOENT when it is gone.
Result<void> touch_now(const std::filesystem::path& path);
// What tells one state of a file from another without reading it: which file
// the name stands for, its size and its modification time.
struct FileStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;  // since the epoch
    bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path` (following links).
Result<FileStamp> file_stamp(const std::filesystem::path& path);
// The same, only for a regular file: anything else at the name fails with an
// error for which is_not_regular holds.
Result<FileStamp> regular_file_stamp(const std::filesystem::path& path);
// Sets a file's modification (and access) time to `ns` since the epoch.
Result<void> touch_at(const std::filesystem::path& path, std::int64_t ns);
// Copies from the current offset of `from` to its end into `to`, a block at a
// time (never the whole file in memory); the number of bytes copied.
Result<std::uint64_t> copy_all(const Fd& from, const Fd& to);
// Replaces a file's content in one plain (not atomic) write.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Flushes a file's data and metadata to the storage device.
Result<void> sync(const Fd& fd);
// Flushes a directory, so that a rename or creation inside it survives a power cut.
Result<void> sync_dir(const std::filesystem::path& dir);

// Replaces `to` with `from` in one step.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Swaps the two names in one step; both must exist (ENOENT otherwise). EINVAL
// where the file system cannot swap.
Result<void> exchange_files(const std::filesystem::path& a, const std::filesystem::path& b);
// Moves `from` to `to` only when `to` does not exist (EEXIST otherwise); never replaces.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file or a link (never a directory).
Result<void> remove_file(const std::filesystem::path& path);

// Creates one directory with `mode` (less the umask); EEXIST when anything has that name.
Result<void> create_dir(const std::filesystem::path& path, unsigned mode);
// Creates a directory and its missing ancestors, each with `mode`. Succeeds when the
// directory already exists; ENOTDIR when a component exists but is no directory.
Result<void> create_dirs(const std::filesystem::path& path, unsigned mode);
// The same for code that reports through a std::error_code, as std::filesystem
// does: `ec` is cleared on success.
void create_dirs(const std::filesystem::path& path, unsigned mode, std::error_code& ec);

// Takes group and other users out of a directory of ours: when `dir` is a directory
// owned by this process's effective user, without the sticky bit (a shared place such
// as /tmp is never changed) and open to group or others, its mode becomes 0700. The
// mode it had when it was changed; none when nothing was changed (missing, owned by
// another user, sticky, or already private).
Result<std::optional<unsigned>> make_dir_private(const std::filesystem::path& dir);
// The same for a regular file that holds a secret: one of ours open to group or
// others becomes 0600, and the mode it had is returned; none when nothing was
// changed (missing, or already private). One open to others that belongs to
// another user cannot be changed by us: EPERM. Anything but a regular file of
// this name alone (a link, a hard link, a FIFO) is open_read_sole's error.
Result<std::optional<unsigned>> make_file_private(const std::filesystem::path& path);
// The same through a descriptor opened with open_read_sole: the file checked
// is the file changed.
Result<std::optional<unsigned>> make_fd_private(const Fd& fd);

enum class EntryKind { Missing, File, Directory, Symlink, Other };
// What the entry at `path` is; `follow` decides whether a link is looked through.
// Missing is returned for ENOENT and ENOTDIR; other failures are errors.
Result<EntryKind> entry_kind(const std::filesystem::path& path, bool follow);
// Size in bytes of the entry (following links).
Result<std::uint64_t> file_byte_size(const std::filesystem::path& path);
// Size in bytes of an open file.
Result<std::uint64_t> fd_byte_size(const Fd& fd);
// The process's working directory.
Result<std::filesystem::path> current_dir();

}  // namespace vyn::sys
