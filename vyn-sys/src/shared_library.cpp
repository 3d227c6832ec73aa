#include "vyn/sys/shared_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vyn::sys {

std::expected<SharedLibrary, std::string> shared_library_open(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return std::unexpected(why ? std::string(why) : std::string(soname) + ": cannot be opened");
    }
    SharedLibrary lib;
    lib.handle_ = handle;
    return lib;
}

std::expected<SharedLibrary, std::string> shared_library_open_image(const char* name,
                                                                    std::span<const std::byte> image) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::unexpected(fmt::format("{}: cannot make its in-memory file: {}", name, std::strerror(errno)));
    std::size_t done = 0;
    while (done < image.size()) {
        const auto n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(fmt::format("{}: cannot write its in-memory file: {}", name, std::strerror(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    // Sealed before it is mapped: nothing can change the code once it runs.
    (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    const std::string path = fmt::format("/proc/self/fd/{}", fd);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        std::string text = fmt::format("{}: {}", name, why ? why : "cannot be opened");
        ::close(fd);
        return std::unexpected(std::move(text));
    }
    // The descriptor stays open with the library: the loader knows an object
    // by the path it was opened under, so a later image given the same
    // descriptor number would be handed this one instead.
    SharedLibrary lib;
    lib.handle_ = handle;
    return lib;
}

void* SharedLibrary::symbol(const char* name) const {
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace vyn::sys
