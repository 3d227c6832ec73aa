#pragma once
// Environment tunables of the broker, read at each use and never cached: a plain
// decimal unsigned number, anything else (or out of range) reads as absent; a
// presence switch counts as set with any value, even an empty one.

#include <cstdint>
#include <optional>

namespace vyn::proto {

std::optional<std::uint64_t> env_unsigned(const char* name);
bool env_present(const char* name);

}  // namespace vyn::proto
