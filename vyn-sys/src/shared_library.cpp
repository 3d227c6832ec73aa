#include "vyn/sys/shared_library.hpp"

#include <dlfcn.h>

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

void* SharedLibrary::symbol(const char* name) const {
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace vyn::sys
