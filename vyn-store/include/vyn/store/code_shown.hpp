#pragma once
// The moment this node last showed a subnet's joining code: the modification
// time of `code-shown` in the identity directory, an empty owner-only file
// replaced whole at each showing. While it is recent the meet responder lets
// strangers find this node through the wide-area lookup and its relay; at
// other times only the local network finds its meet endpoints.

#include <chrono>
#include <optional>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

Path code_shown_path_in(const Path& home);
// Marks a code shown now.
IoResult<void> code_shown_mark(const Path& path);
// When a code was last shown, on the system clock; none when never.
std::optional<std::chrono::system_clock::time_point> code_shown_at(const Path& path);

}  // namespace vyn::store
