// Handing a text to a process that runs on without us: the text goes whole to
// its standard input within a bound, and the process is never waited for. A
// process that has not taken the whole text by then is killed, so it never
// acts on part of it.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>
#include <system_error>

#include "vyn/sys/spawn.hpp"

namespace vyn::sys {

enum class FedStart {
    Fed,       // the text was written whole and the pipe closed (or the process closed it first)
    TimedOut,  // the bound ran out first; the process was killed
};

// Starts `launch` (its standard input replaced by a pipe) and writes `input` to
// it before `bound` runs out. Start failures come back as spawn_child's.
std::expected<FedStart, std::error_code> spawn_fed(SpawnSpec launch, std::string_view input,
                                                   std::chrono::milliseconds bound);

}  // namespace vyn::sys
