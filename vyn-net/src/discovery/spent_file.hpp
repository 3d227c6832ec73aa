// The table node's spent file in the home (table_budget.hpp says why it is
// kept): read once as the node starts, written once per pass that spent.
#pragma once

#include <filesystem>

#include "table_budget.hpp"

namespace vyn::net::discovery {

// Counts in `budget` what the process before this one sent within the
// window, as its file says. A file that is not there, does not read, or is
// older than two windows (or from a clock set back) leaves it as it is.
void spent_file_carry(const std::filesystem::path& file, TableBudget& budget, TableBudget::Clock::time_point now);

// Writes what the window holds now; a write that fails costs only the carry
// at the next start.
void spent_file_save(const std::filesystem::path& file, const TableBudget::Recent& recent);

}  // namespace vyn::net::discovery
