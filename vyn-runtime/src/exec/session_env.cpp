#include "vyn/runtime/exec/session_env.hpp"

#include <string>

#include "vyn/sys/env.hpp"

namespace vyn::runtime {

void scrub_session_env() {
    for (std::string_view name : SESSION_IDENTITY_VARS)
        sys::env_remove(std::string(name).c_str());
    for (const char* name :
         {"VYN_INJECT_VERIFY_ECHO", "VYN_INJECT_FORCE_ECHO_MISS", "VYN_TEST_RESIZE_WINDOW_MS"})
        sys::env_remove(name);
}

}  // namespace vyn::runtime
