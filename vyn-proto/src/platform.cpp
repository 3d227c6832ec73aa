/*
 * Picks the target triple at compile time from the compiler's architecture macros, so any other
 * architecture stops the build.
 */
#include "vyn/proto/platform.hpp"

namespace vyn::proto {

std::string_view platform_triple() {
#if defined(__x86_64__)
    return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
    return "aarch64-unknown-linux-gnu";
#else
#error "name this platform's triple: release sets list executables under it"
#endif
}

}  // namespace vyn::proto
