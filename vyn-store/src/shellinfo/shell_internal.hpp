// What the shell record files share inside the store.
#pragma once

#include "vyn/store/home.hpp"

namespace vyn::store {

// ".info.lock" in the shell's directory: held by every write of its "info.json".
Path shell_info_lock_path(const Path& shell_dir);

}  // namespace vyn::store
