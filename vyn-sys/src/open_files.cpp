/*
 * Reads and raises this process's descriptor limit, counts its open descriptors and classifies
 * errors that mean a resource ran out. The raise reads the limit, works out a target, sets it, and
 * reads the limit again so that its result holds what the kernel now reports.
 */
#include "vyn/sys/open_files.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace vyn::sys {

namespace {

// Unlimited becomes the largest 64-bit value, so callers can compare limits as plain numbers.
std::uint64_t shown(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

// The most descriptors the kernel lets one process have; a soft limit of
// "unlimited" is refused by setrlimit, so the raise stops here.
rlim_t kernel_open_cap() {
    // Any failure to open or parse falls back to 1048576, so the cap is never zero.
    std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
    if (!f) return 1024 * 1024;
    unsigned long long value = 0;
    const bool read = std::fscanf(f, "%llu", &value) == 1;
    std::fclose(f);
    return read && value > 0 ? static_cast<rlim_t>(value) : 1024 * 1024;
}

}  // namespace

std::expected<OpenFileLimit, std::error_code> open_file_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return OpenFileLimit{shown(now.rlim_cur), shown(now.rlim_max)};
}

std::expected<OpenFileRaise, std::error_code> raise_open_file_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    const OpenFileLimit before{shown(now.rlim_cur), shown(now.rlim_max)};
    // With soft 1024, hard 524288 and a cap of 1048576 the target is 524288; with an unlimited
    // hard limit it is 1048576.
    rlim_t target = now.rlim_max;
    if (target == RLIM_INFINITY || target > kernel_open_cap()) target = kernel_open_cap();
    // Only ever raises: a soft limit already at or above the target stays as it is.
    if (target > now.rlim_cur) {
        rlimit raised = now;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return std::unexpected(std::error_code(errno, std::system_category()));
    }
    auto after = open_file_limit();
    if (!after) return std::unexpected(after.error());
    return OpenFileRaise{before, *after};
}

// Needs a free descriptor itself, so at the limit it fails with EMFILE. Four entries besides "."
// and ".." give 3.
std::expected<std::size_t, std::error_code> open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::unexpected(std::error_code(errno, std::system_category()));
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    // The directory's own descriptor was one of them.
    return count > 0 ? count - 1 : 0;
}

// The same number means something else in another category, so the category is checked first.
bool out_of_descriptors(std::error_code error) {
    if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
    return error.value() == EMFILE || error.value() == ENFILE;
}

bool out_of_descriptors_or_memory(std::error_code error) {
    if (out_of_descriptors(error)) return true;
    if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
    return error.value() == ENOBUFS || error.value() == ENOMEM;
}

}  // namespace vyn::sys
