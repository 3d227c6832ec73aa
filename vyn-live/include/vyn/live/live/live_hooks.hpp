// What the live context pipeline reaches outside its own modules: the
// endpoint's context history (a digest row) and its live role, which the
// access policy owns (the engine room's is built in). Unset hooks do nothing
// and read no role.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"

namespace vyn::live {

struct LiveHooks {
    // (endpoint id, context kind, body); never fails.
    std::function<void(std::string_view, std::string_view, std::string_view)> history_append;
    // (context store root, endpoint id); none when it cannot be read.
    std::function<std::optional<std::string>(const store::Path&, std::string_view)> read_live_role;
};

}  // namespace vyn::live
