// The `--json` view record of `vyn endpoint description show`. Field table in
// groups/endpoint_description_view.cpp.
#pragma once

#include <optional>
#include <string>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::cli {

struct DescriptionJson {
    std::string id;
    std::optional<std::string> description;  // null: the info's `resources` blurb
};

// groups/endpoint_description_view.cpp
JsonDoc json_view_document(const DescriptionJson&);
int print_json_view(const DescriptionJson&);

}  // namespace vyn::cli
