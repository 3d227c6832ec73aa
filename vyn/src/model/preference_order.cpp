#include "vyn/cli/model/preference_order.hpp"

#include <algorithm>

namespace vyn::cli {

std::vector<std::string> order_by_preference(std::vector<std::string> names,
                                             std::span<const std::string> preferred) {
    // A handful of subnets: a linear look-up reads plainer than a set.
    std::vector<std::string> out;
    out.reserve(names.size());
    auto taken = [&](const std::string& name) { return std::ranges::find(out, name) != out.end(); };
    for (const auto& p : preferred)
        if (std::ranges::find(names, p) != names.end() && !taken(p)) out.push_back(p);
    for (auto& n : names)
        if (!taken(n)) out.push_back(std::move(n));
    return out;
}

}  // namespace vyn::cli
