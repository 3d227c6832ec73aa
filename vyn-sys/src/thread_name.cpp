/*
 * Names the calling thread, cut to the 15 bytes Linux allows.
 */
#include "vyn/sys/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace vyn::sys {

void set_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vyn::sys
