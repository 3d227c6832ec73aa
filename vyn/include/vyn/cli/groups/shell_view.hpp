// The `--json` view records of `vyn shell list`. Field tables in
// groups/shell_view.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::cli {

// One shell instance.
struct ShellJson {
    std::string id;
    std::optional<std::string> alias;  // null
    std::string adapter;
    std::string status;
};

struct ShellListJson {
    std::string owner;
    std::vector<ShellJson> shells;
    std::vector<std::string> instantiable;  // shell adapters `shell spawn` can start
};

// groups/shell_view.cpp
JsonDoc json_view_document(const ShellJson&);
JsonDoc json_view_document(const ShellListJson&);
int print_json_view(const ShellListJson&);

}  // namespace vyn::cli
