#include "vyn/sys/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vyn::sys {

namespace {

// Empties the directory open as `dir_fd` (taken over and closed here).
Result<void> empty_directory(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        auto ec = last_error();
        ::close(dir_fd);
        return std::unexpected(ec);
    }
    // Names first, removal after: unlinking while reading a directory stream may skip entries.
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    if (errno != 0) {
        auto ec = last_error();
        ::closedir(dir);
        return std::unexpected(ec);
    }
    const int fd = ::dirfd(dir);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            auto ec = last_error();
            ::closedir(dir);
            return std::unexpected(ec);
        }
        if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                auto ec = last_error();
                ::closedir(dir);
                return std::unexpected(ec);
            }
            if (auto r = empty_directory(child); !r) {
                ::closedir(dir);
                return r;
            }
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                auto ec = last_error();
                ::closedir(dir);
                return std::unexpected(ec);
            }
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            auto ec = last_error();
            ::closedir(dir);
            return std::unexpected(ec);
        }
    }
    ::closedir(dir);
    return {};
}

}  // namespace

Result<void> remove_tree_at(const Fd& dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(last_error());
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
        return {};
    }
    const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    if (auto r = empty_directory(fd); !r) return r;
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
        return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    if (auto r = empty_directory(fd); !r) return r;
    if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace vyn::sys
