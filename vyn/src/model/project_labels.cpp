#include "vyn/cli/model/project_labels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

namespace vyn::cli {

std::string project_parent_name(std::string_view dir) {
    if (dir.empty()) return {};
    const std::filesystem::path path(dir);
    const auto parent = path.parent_path();
    if (parent.empty() || parent == path) return {};
    auto name = parent.filename().string();
    if (!name.empty()) return name;
    auto whole = parent.generic_string();
    std::ranges::replace(whole, '\\', '/');
    return whole;
}

std::vector<std::optional<std::string>> picker_project_labels(
    std::span<const std::optional<ProjectChoice>> projects) {
    // Distinct projects per display; the same project on two rows is one.
    std::map<std::string, std::set<std::pair<std::string, std::string>>, std::less<>> by_display;
    for (const auto& project : projects)
        if (project) by_display[project->display].emplace(project->id, project->dir);
    std::vector<std::optional<std::string>> labels;
    labels.reserve(projects.size());
    for (const auto& project : projects) {
        if (!project) {
            labels.emplace_back();
            continue;
        }
        // The parent folder is looked for only where two projects share the display.
        const auto parent =
            by_display[project->display].size() < 2 ? std::string() : project_parent_name(project->dir);
        if (parent.empty())
            labels.emplace_back(project->display);
        else
            labels.emplace_back(fmt::format("{} ({})", project->display, parent));
    }
    return labels;
}

std::vector<std::string> project_choice_labels(std::span<const ProjectChoice> projects) {
    std::vector<std::optional<ProjectChoice>> held(projects.begin(), projects.end());
    std::vector<std::string> out;
    out.reserve(held.size());
    for (auto& label : picker_project_labels(held))
        out.push_back(std::move(*label));
    return out;
}

}  // namespace vyn::cli
