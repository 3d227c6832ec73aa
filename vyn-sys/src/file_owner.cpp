/*
 * Reads and changes the owner of a single entry, and hands a whole tree from one user to another.
 * A symbolic link at the end of a path is acted on itself, not its target. The tree walk recurses
 * through directory descriptors, changes only what from_uid owns, and carries on after a failure,
 * so the result holds a count of entries given and the first error met.
 */
#include "vyn/sys/file_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vyn::sys {

Result<uid_t> entry_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return st.st_uid;
}

Result<void> change_owner(const std::filesystem::path& path, uid_t uid, gid_t gid) {
    if (::lchown(path.c_str(), uid, gid) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

}  // namespace vyn::sys

#include <dirent.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

namespace {

constexpr int tree_give_depth_limit = 64;

void tree_note_failure(TreeGiveBack& out, const std::filesystem::path& at, int err) {
    if (!out.first_failure) out.first_failure = std::make_pair(at, std::error_code(err, std::system_category()));
}

// `name` inside the directory `dir_fd`; `at` is its path, for the report.
void tree_give_entry(int dir_fd, const char* name, const std::filesystem::path& at, uid_t from_uid, uid_t uid,
                     gid_t gid, int depth, TreeGiveBack& out) {
    // O_PATH pins the entry without needing read permission on it, so the ownership check and the
    // change below act on the same inode even if the name is replaced in between.
    Fd entry(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) return tree_note_failure(out, at, errno);
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return tree_note_failure(out, at, errno);
    const bool owned = st.st_uid == from_uid;
    // Ownership lives in the inode, so changing a file with several hard links would also change
    // it under names outside this tree. Directories normally have more than one link, hence the
    // regular-file test.
    const bool shared_file = S_ISREG(st.st_mode) && st.st_nlink > 1;
    if (owned && !shared_file) {
        if (::fchownat(entry.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0)
            ++out.given;
        else
            tree_note_failure(out, at, errno);
    }
    // The root is depth 0, so an entry at depth 64 is still given but its children are not
    // visited. A directory owned by someone else is kept as it is, yet still entered.
    if (!S_ISDIR(st.st_mode) || depth >= tree_give_depth_limit) return;
    // Entered through the descriptor already checked, never by name again.
    Fd dir(::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return tree_note_failure(out, at, errno);
    // fdopendir takes over the descriptor and closedir closes it, so the listing gets a duplicate
    // and dir stays open for the children's openat.
    int listing_fd = ::dup(dir.get());
    if (listing_fd < 0) return tree_note_failure(out, at, errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return tree_note_failure(out, at, errno);
    }
    // Names are gathered first so the listing is closed before recursing; each level then holds
    // two descriptors, entry and dir, rather than three.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing)) {
        const std::string child = e->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    ::closedir(listing);
    for (const auto& child : names)
        tree_give_entry(dir.get(), child.c_str(), at / child, from_uid, uid, gid, depth + 1, out);
}

}  // namespace

TreeGiveBack give_tree_to(const std::filesystem::path& root, uid_t from_uid, uid_t uid, gid_t gid) {
    TreeGiveBack out;
    tree_give_entry(AT_FDCWD, root.c_str(), root, from_uid, uid, gid, 0, out);
    return out;
}

}  // namespace vyn::sys
