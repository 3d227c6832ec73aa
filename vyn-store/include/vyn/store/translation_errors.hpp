#pragma once
// Where a hosted endpoint's translation program's standard error is kept: a
// file in the endpoint's directory, made anew at each start of the program
// and written by the daemon from the program's pipe, cut to its tail past
// `translation_errors_bytes`, so that a start which finds the program failed
// can show what it said last.
#include <string>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::store {

Path translation_errors_path(const Path& dir);
// Its last lines that are not blank, oldest first: at most
// `translation_printed_lines`, each cut to `translation_printed_line_bytes`
// and with control characters shown as '?', read from at most its last
// `translation_printed_tail_bytes`. None when it is missing or empty.
std::vector<std::string> translation_errors_tail(const Path& dir);

}  // namespace vyn::store
