// Runs with a time budget whose standard streams are pipes to this process:
// the bounded runs of adapter commands and the git runner. Both outputs are
// read at once, each on its own thread, and the input is written on a third,
// so the child never stalls on a full pipe while the caller waits; the budget's
// kill ends the child's whole process group, so a grandchild holding a pipe
// cannot keep the readers waiting.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <system_error>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::sys {

// A child that leads its own process group, with its standard output and
// error piped to us and its standard input piped when asked for.
struct PipedProcess {
    ChildProcess process;
    Fd input;   // our end of its standard input; invalid: it reads /dev/null
    Fd output;  // our end of its standard output
    Fd error;   // our end of its standard error
};

// Starts the program as spawn_child does, in a process group of its own, with
// pipes in place of the descriptors that `spec` names. Every pipe end is close-on-exec,
// so a child that another thread starts at the same moment never holds one
// open. Start failures are reported at once, with nothing left running.
std::expected<PipedProcess, std::error_code> spawn_piped_process(SpawnSpec spec, bool with_input);

// The longest the wait goes without looking at the clock, unless the caller
// gives its own; the child's end is seen at once either way.
inline constexpr std::chrono::milliseconds bounded_check_interval{20};

struct BoundedCapture {
    // Exited: the child ended and both outputs reached their end within the
    // budget. TimedOut: the budget ran out first; the child's group was killed,
    // the child reaped and its partial output dropped.
    enum class End { Exited, TimedOut } end = End::Exited;
    std::string out;
    std::string err;
    WaitStatus status;  // Exited only
};

// Waits for the child within `budget`, reading both outputs whole and writing
// `input` to its standard input (when it has a pipe for it), then closing it.
// The writer takes a broken pipe as the end of its work. Every thread of the
// run is joined before this returns, and no process of the run is left: on
// timeout, and when asking for the child's exit fails (the error is then
// returned), the child's process group and the processes below the child are
// killed and the child is reaped.
// `check_interval` is the longest step between looks at the clock (at least 1 ms).
std::expected<BoundedCapture, std::error_code> wait_captured(
    PipedProcess child, std::string input, std::chrono::nanoseconds budget,
    std::chrono::milliseconds check_interval = bounded_check_interval);

}  // namespace vyn::sys
