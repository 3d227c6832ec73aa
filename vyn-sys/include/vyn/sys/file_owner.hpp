// Handing a path to another user: an elevated command that writes into a
// user's home gives what it made back to that user, or the user's own
// processes could not read it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "vyn/sys/file.hpp"

namespace vyn::sys {

// The owner of the entry itself (a link is not followed).
Result<uid_t> entry_owner(const std::filesystem::path& path);
// Makes `uid`:`gid` the owner of the entry itself (a link is not followed).
Result<void> change_owner(const std::filesystem::path& path, uid_t uid, gid_t gid);

}  // namespace vyn::sys

namespace vyn::sys {

// What `give_tree_to` did: entries handed over, and the first failure met
// (the walk goes on past it).
struct TreeGiveBack {
    std::size_t given = 0;
    std::optional<std::pair<std::filesystem::path, std::error_code>> first_failure;
};

// Hands every entry of the tree at `root` (itself included) that is owned by
// `from_uid` to `uid`:`gid`. Nothing is followed: a link is given as the link,
// a directory is entered only through a descriptor opened without following,
// and each entry is checked and changed through one descriptor, so nothing
// swapped in meanwhile is touched. A regular file with more than one name is
// left alone (a hard link may name a file outside the tree). At most 64
// levels are entered.
TreeGiveBack give_tree_to(const std::filesystem::path& root, uid_t from_uid, uid_t uid, gid_t gid);

}  // namespace vyn::sys
