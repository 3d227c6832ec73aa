#include "vyn/store/project/project_identity.hpp"

#include <optional>

#include "vyn/proto/utf8.hpp"

namespace vyn::store {
namespace {

bool project_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The last normal component of a path: "." steps and a trailing "/" do not
// count; none when the path is only a root or ends in "..".
std::optional<std::string> project_last_component(const Path& path) {
    std::optional<Path> last;
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == "..") return std::nullopt;
    return proto::lossy_utf8(last->native());
}

std::optional<ProjectIdentity> project_from_name(const std::optional<std::string>& name) {
    if (!name || name->empty()) return std::nullopt;
    auto id = normalize_project_id(*name);
    if (id.empty()) return std::nullopt;
    return ProjectIdentity{std::move(id), *name};
}

}  // namespace

std::string normalize_project_id(std::string_view text) {
    std::string s(proto::trim_unicode_white_space(text));
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (auto at = s.find("://"); at != std::string::npos) s.erase(0, at + 3);
    if (auto at = s.find('@'); at != std::string::npos) s.erase(0, at + 1);
    if (s.ends_with(".git")) s.resize(s.size() - 4);
    std::string id;
    bool after_dash = true;
    for (char c : s) {
        if (project_id_char(c)) {
            id += c;
            after_dash = false;
        } else if (!after_dash) {
            id += '-';
            after_dash = true;
        }
    }
    while (!id.empty() && id.back() == '-')
        id.pop_back();
    return id;
}

std::string project_display_from_remote(std::string_view url) {
    std::string_view s = proto::trim_unicode_white_space(url);
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    if (s.ends_with(".git")) s.remove_suffix(4);
    const auto cut = s.find_last_of("/:");
    const std::string_view last = cut == std::string_view::npos ? s : s.substr(cut + 1);
    if (last.empty()) return normalize_project_id(url);
    return std::string(last);
}

ProjectIdentity project_identity_for_dir_with(const Path& dir, GitRunOptions options) {
    options.bound = git_probe_bound;
    options.working_dir.reset();
    options.input.reset();
    const std::string dir_text = proto::lossy_utf8(dir.native());

    const std::vector<std::string> remote = {"-C", dir_text, "remote", "get-url", "origin"};
    if (auto out = git_run_with(remote, options); out && git_succeeded(*out)) {
        const auto url = git_stdout_text(*out);
        if (auto id = normalize_project_id(url); !id.empty())
            return ProjectIdentity{std::move(id), project_display_from_remote(url)};
    }
    const std::vector<std::string> top = {"-C", dir_text, "rev-parse", "--show-toplevel"};
    if (auto out = git_run_with(top, options); out && git_succeeded(*out)) {
        if (auto found = project_from_name(project_last_component(Path(git_stdout_text(*out)))))
            return *found;
    }
    if (auto found = project_from_name(project_last_component(dir))) return *found;
    return ProjectIdentity{std::string(unnamed_project), std::string(unnamed_project)};
}

ProjectIdentity project_identity_for_dir(const Path& dir) {
    return project_identity_for_dir_with(dir, GitRunOptions{});
}

std::string project_id_for_dir(const Path& dir) {
    return project_identity_for_dir(dir).id;
}

}  // namespace vyn::store
