// The order in which subnet names are offered: the ones a person used most
// recently first. The home-subnet choice of endpoint creation and the
// picker's anchor subnets both follow it.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vyn::cli {

// The preferred names that are among `names`, in preferred order, then the
// rest of `names` in their order; each name once.
std::vector<std::string> order_by_preference(std::vector<std::string> names,
                                             std::span<const std::string> preferred);

}  // namespace vyn::cli
