// Crash-consistent replacement of a set of files in a live tree by their staged
// counterparts: every target keeps its old content or receives its new one, and a
// failure part-way puts every target back. Used to install a staged tree and by the
// broker to swap the programs of the translation children.
#pragma once

#include <functional>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

using Path = store::Path;

struct SwapEntry {
    Path rel;  // below both roots
    Path src;  // in the staging tree
    Path dst;  // in the live tree: the target
    bool operator==(const SwapEntry&) const = default;
};

// Sorted by `rel`, component by component.
using SwapPlan = std::vector<SwapEntry>;

using RenameOp = std::function<store::IoResult<void>(const Path& from, const Path& to)>;

// Every staged file whose live counterpart is missing or differs. A symbolic link
// in the staging tree, or on the way to a target below the target root, refuses
// the plan: nothing may be read or written outside the two roots.
store::IoResult<SwapPlan> crc_swap_plan(const Path& source_root, const Path& target_root);
// crc_swap with the plain rename.
store::IoResult<void> crc_swap_execute(const SwapPlan& plan);
// Stage every entry as "<name>.new", then displace and commit them in order; on a
// failure roll the committed ones back and discard the staged copies.
store::IoResult<void> crc_swap(const SwapPlan& plan, const RenameOp& rename);

// "<name>.<suffix>" beside the target.
Path crc_swap_sibling(const Path& dst, std::string_view suffix);
Path crc_swap_new_path(const Path& dst);
// "<name>.old", or "<name>.old-N" for the smallest free N from 1.
Path crc_swap_free_old_path(const Path& dst);
// "crc_swap <step>: <from> -> <to>: <error>", of the underlying error's kind.
store::IoError crc_swap_error(std::string_view step, const Path& from, const Path& to,
                              const store::IoError& error);

}  // namespace vyn::store
