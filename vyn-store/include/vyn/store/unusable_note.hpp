// The one line a lenient reader says of a home file that is there but cannot
// be used, before it goes on as if the file held nothing: said once for each
// state of the file in a process, so that a daemon reading the file on every
// pass says it once, and again only after the file has changed.
#pragma once

#include <string_view>

#include "vyn/store/home.hpp"

namespace vyn::store {

// Writes `line` (which names the file and its fault) to standard error unless
// this process has said it already of the file as it stands now.
void note_unusable_once(const Path& file, std::string_view line);

}  // namespace vyn::store
