#pragma once
// The program's version, one text for every place that names it: the command
// line's --version, the image the broker reports and the coordinator image the
// command line announces.

#include <string_view>

namespace vyn::proto {

inline constexpr std::string_view product_version = "0.70.0";

}  // namespace vyn::proto
