// An endpoint's record read below an open endpoint root: for a walk that
// visits every endpoint, each record looked up from the root's descriptor.
#pragma once

#include <optional>
#include <string>

#include "vyn/store/info.hpp"
#include "vyn/sys/fd.hpp"

namespace vyn::store {

// info_read of the directory `name` below `root`; a missing file is not tried again.
std::optional<InfoJson> info_read_at(const sys::Fd& root, const std::string& name);

}  // namespace vyn::store
