/*
 * Builds the one-line text that tells which endpoint was declined and for what reason.
 */
#include "vyn/wire/input_report_records.hpp"

#include <fmt/format.h>

namespace vyn::wire {

std::string helper_serve_declined_line(std::string_view endpoint, std::string_view reason) {
    return fmt::format("HELPER_SERVE_FOR: target={} outcome=declined reason={}", endpoint, reason);
}

}  // namespace vyn::wire
