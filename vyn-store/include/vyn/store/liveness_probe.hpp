// The liveness test of a process that a record names by pid and start stamp,
// as a plain function pointer: the shell and custody records take one so a
// test can give the answers a live machine will not (a process that cannot
// be judged). The records' own forms without it use process_liveness.
#pragma once

#include <cstdint>
#include <optional>

#include "vyn/sys/process.hpp"

namespace vyn::store {

using LivenessProbe = sys::ProcessLiveness (*)(std::optional<std::uint32_t> pid,
                                               std::optional<std::uint64_t> start_stamp);

}  // namespace vyn::store
