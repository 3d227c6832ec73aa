// The process groups of the translation programs this process started and has
// not yet ended. In the daemon they are also kept as files in its home, so a
// daemon that dies leaves a record of them for the next one to end; the
// command line's own runs record nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vyn::term {

// From now on each group started is also written into `dir` (the daemon's
// `daemon-groups` folder) and removed from it as it ends.
void child_groups_record_in(std::filesystem::path dir);

// A program started in a group of its own (its pid): false once the process
// is stopping its children (`child_groups_end_all`), when the caller must end
// it at once.
bool child_group_started(std::uint32_t group);
// The group was ended (its leader not yet reaped, so the id is still ours).
void child_group_ended(std::uint32_t group);

// Ends every group still running (SIGKILL to each whole group) and ends each
// one started from now on at once: for the daemon's stop, so that nothing it
// started for a session outlives it. Answers how many groups it signalled.
std::size_t child_groups_end_all();
// Whether child_groups_end_all has begun: a program that ends from then on was
// ended by this process's stop, not by a fault of its own.
bool child_groups_ending();

}  // namespace vyn::term
