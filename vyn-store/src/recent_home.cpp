/*
 * Keeps most-recent-first lists of names as plain text files, one name per line: one list for the
 * whole home and one per project, in a file named by a key derived from the project text.
 * Recording trims the name, then reads, reorders and rewrites the home's list and, when a project
 * with a usable key is given, that project's list too. Reading puts the project's names ahead of
 * the home's and drops repeats. A list that cannot be read counts as empty and a failed write is
 * ignored, so callers get no error.
 */
#include "vyn/store/recent_home.hpp"

#include <algorithm>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

constexpr std::size_t project_key_max = 128;

}  // namespace

// Each run of other characters becomes one '-', written only once a kept character follows, so
// none stands at either end: "My App (v2)!" gives "my-app-v2". Bytes outside ASCII count as gaps,
// and text without an ASCII letter or digit gives no key.
std::optional<std::string> recent_project_key(std::string_view project) {
    std::string key;
    bool gap = false;
    for (char c : project) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && !key.empty()) key += '-';
        gap = false;
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The cut can land just after a '-', which is why the trim comes second: 127 letters, a space
    // and one more letter make 129 characters, are cut to 128 ending in '-', and end as 127.
    if (key.size() > project_key_max) key.resize(project_key_max);
    while (!key.empty() && key.back() == '-')
        key.pop_back();
    if (key.empty()) return std::nullopt;
    return key;
}

Path recent_home_path(const Path& home) {
    return home / "recent_home";
}

std::optional<Path> recent_home_project_path(const Path& home, std::string_view project) {
    auto key = recent_project_key(project);
    if (!key) return std::nullopt;
    return home / "recent_home_projects" / *key;
}

std::vector<std::string> read_recent_list(const Path& file) {
    std::vector<std::string> list;
    auto text = sys::read_file(file);
    if (!text) return list;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = proto::trim_unicode_white_space(rest.substr(0, end));
        if (!line.empty()) list.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return list;
}

// The old occurrence goes first, so a known name moves instead of repeating: pushing "b" on a, b,
// c gives b, a, c. Past RECENT_LIMIT the oldest name falls off the end.
std::vector<std::string> push_recent(std::vector<std::string> list, std::string_view name) {
    std::erase(list, name);
    list.insert(list.begin(), std::string(name));
    if (list.size() > RECENT_LIMIT) list.resize(RECENT_LIMIT);
    return list;
}

void write_recent_list(const Path& file, const std::vector<std::string>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += '\n';
        text += list[i];
    }
    (void)sys::create_dirs(file.parent_path(), 0700);
    // Replaced whole, so a reader never meets half a list.
    (void)write_atomic(file, text);
}

void record_recent_home_in(const Path& home, std::optional<std::string_view> project, std::string_view name) {
    const auto trimmed = proto::trim_unicode_white_space(name);
    if (trimmed.empty()) return;
    const Path global = recent_home_path(home);
    write_recent_list(global, push_recent(read_recent_list(global), trimmed));
    if (!project) return;
    if (auto file = recent_home_project_path(home, *project))
        write_recent_list(*file, push_recent(read_recent_list(*file), trimmed));
}

void record_recent_home(std::optional<std::string_view> project, std::string_view name) {
    auto home = home_dir();
    if (!home) return;
    record_recent_home_in(*home, project, name);
}

std::vector<std::string> recent_homes_in(const Path& home, std::optional<std::string_view> project) {
    std::vector<std::string> lists;
    if (project) {
        if (auto file = recent_home_project_path(home, *project)) lists = read_recent_list(*file);
    }
    for (auto& name : read_recent_list(recent_home_path(home)))
        lists.push_back(std::move(name));
    std::vector<std::string> result;
    // The first occurrence wins, which keeps the project's order in front: project b, a with home
    // a, c, b gives b, a, c.
    for (auto& name : lists)
        if (std::find(result.begin(), result.end(), name) == result.end()) result.push_back(std::move(name));
    return result;
}

std::vector<std::string> recent_homes(std::optional<std::string_view> project) {
    auto home = home_dir();
    if (!home) return {};
    return recent_homes_in(*home, project);
}

}  // namespace vyn::store
