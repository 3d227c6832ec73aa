// The `--json` view records of the grant list. Field tables in
// groups/grant_view.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::cli {

// One grant row.
struct GrantJson {
    std::string capability;  // "spawn-shell", "owner-shutdown", ...
    std::string agent;
    std::string node;
    std::optional<std::string> qualifier;  // null for the node-wide row
};

struct GrantListJson {
    std::vector<GrantJson> grants;
};

// groups/grant_view.cpp
JsonDoc json_view_document(const GrantJson&);
JsonDoc json_view_document(const GrantListJson&);
int print_json_view(const GrantListJson&);

}  // namespace vyn::cli
