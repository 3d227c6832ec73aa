#pragma once
// Names the calling thread, as the diagnostics and `ps -L` show it.

#include <string_view>

namespace vyn::sys {

// Linux keeps 15 bytes of a thread name; a longer name is cut.
void set_thread_name(std::string_view name);

}  // namespace vyn::sys
