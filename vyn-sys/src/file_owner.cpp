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
