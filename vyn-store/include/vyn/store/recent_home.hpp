// The home subnets chosen most recently, overall ("recent_home") and per project
// ("recent_home_projects/<key>"), newest first, so that endpoint creation and the
// picker can offer the recent ones first. Nothing here fails: unreadable lists read
// as empty and failed writes leave the list as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::store {

inline constexpr std::size_t RECENT_LIMIT = 16;

// The project key as one safe file name: ASCII letters lower-cased, digits kept,
// every other run of bytes one "-", none at either end; at most 128 bytes. None
// when nothing is left, and a project without a key records globally only.
std::optional<std::string> recent_project_key(std::string_view project);

Path recent_home_path(const Path& home);
// None when the key normalises to nothing.
std::optional<Path> recent_home_project_path(const Path& home, std::string_view project);

std::vector<std::string> read_recent_list(const Path& file);
std::vector<std::string> push_recent(std::vector<std::string> list, std::string_view name);
void write_recent_list(const Path& file, const std::vector<std::string>& list);

void record_recent_home_in(const Path& home, std::optional<std::string_view> project, std::string_view name);
void record_recent_home(std::optional<std::string_view> project, std::string_view name);
// The project's recent homes first, then the other global ones, each name once.
std::vector<std::string> recent_homes_in(const Path& home, std::optional<std::string_view> project);
std::vector<std::string> recent_homes(std::optional<std::string_view> project);

}  // namespace vyn::store
