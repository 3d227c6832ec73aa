// The process groups the daemon started for its sessions (their translation
// programs) and has not yet seen end: one file per group in the home's
// `daemon-groups` folder, named for the group (its leader's id) and holding
// the leader's start stamp. The daemon ends each group it started before it
// forgets it, and ends the groups it is stopping with; one that dies leaves
// its files for the next daemon, which ends what they name at its start.
// The folder is the home's own only as a folder: through a link, or where a
// file or a FIFO has its name, nothing is read, made or removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

struct StartedGroup {
    std::uint32_t group = 0;
    std::uint64_t leader_stamp = 0;  // equality and order within one boot only
    bool operator==(const StartedGroup&) const = default;
};

Path started_groups_dir_in(const Path& home);
// What stands at the folder's name when it is no folder ("<path>: a symbolic
// link, which vyn does not follow there", "<path>: a FIFO, not a folder", …);
// none when it is a folder or missing.
std::optional<std::string> started_groups_dir_refusal(const Path& dir);

// Writes the group's file (the folder is made 0700 when missing; anything
// else at its name is refused, with the refusal's text).
IoResult<void> started_group_note(const Path& dir, StartedGroup group);
// Removes it; one that is not there is nothing to do.
void started_group_forget(const Path& dir, std::uint32_t group);
// Every group the folder names, in no order; a file that names none is skipped.
std::vector<StartedGroup> started_groups_read(const Path& dir);

}  // namespace vyn::store
