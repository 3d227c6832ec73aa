#pragma once
// Where a hosted endpoint's translation program writes its standard error: a
// file in the endpoint's directory, made anew at each start of the program
// and opened only in the program (the daemon holds no descriptor of it), so
// that a start which finds the program failed can show what it said.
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
