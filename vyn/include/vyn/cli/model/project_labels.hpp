// How a set of projects is named where two may share a display name: the
// picker's project choice and the endpoint listing's project column tell
// equal names apart by the folder their directory lies in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/model/endpoint_row.hpp"

namespace vyn::cli {

// The name of the folder `dir` lies in; for a parent without a name (a drive
// or the root) its whole path with forward slashes; empty when `dir` is empty
// or has no parent.
std::string project_parent_name(std::string_view dir);

// One label per project, computed together: a display shared by two or more
// different projects (by id and directory) is "{display} ({parent})" when the
// parent has a name, else the plain display.
std::vector<std::string> project_choice_labels(std::span<const ProjectChoice> projects);

// The same over a table's rows; none for a row without a project.
std::vector<std::optional<std::string>> picker_project_labels(
    std::span<const std::optional<ProjectChoice>> projects);

}  // namespace vyn::cli
