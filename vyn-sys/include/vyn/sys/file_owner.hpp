// Handing a path to another user: an elevated command that writes into a
// user's home gives what it made back to that user, or the user's own
// processes could not read it.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "vyn/sys/file.hpp"

namespace vyn::sys {

// The owner of the entry itself (a link is not followed).
Result<uid_t> entry_owner(const std::filesystem::path& path);
// Makes `uid`:`gid` the owner of the entry itself (a link is not followed).
Result<void> change_owner(const std::filesystem::path& path, uid_t uid, gid_t gid);

}  // namespace vyn::sys
