// The command table's one out-of-line piece: the fault of a row reached that
// has no handler of its own.
#include "vyn/cli/core/table.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vyn::cli {

void report_no_handler(const Invocation& invocation) {
    throw std::logic_error(fmt::format("`vyn {}` has no handler in its command table",
                                       invocation.path.empty() ? invocation.command : invocation.path));
}

}  // namespace vyn::cli
