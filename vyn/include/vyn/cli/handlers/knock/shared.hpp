// What every knock handler shares: opening the knock store with its failure
// report, and the wording of a surface list.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "vyn/policy/knock/knock_records.hpp"

namespace vyn::cli {

// The knock store of this home. A store that cannot be read or parsed is
// reported as "KNOCK_DEGRADED: {error}" and "KNOCK_UNCHANGED: nothing was
// written" on standard error, and the error is the exit code (1) the caller
// returns at once: nothing is written over a store that did not load.
std::expected<policy::knock::KnockStore, int> knock_store_open();

// "every surface" for an empty list (an empty list means every surface
// throughout the knock family), else the names joined by ", ".
std::string surfaces_words(std::span<const std::string> surfaces);

}  // namespace vyn::cli
