// A directory as a project: a stable id and a display name, taken from the
// repository's origin remote, else its top-level folder, else the directory's
// own name. Two clones of one repository share one id on every machine. The
// project index, the picker and the commands that group endpoints use it.
#pragma once

#include <string>
#include <string_view>

#include "vyn/store/git/git_run.hpp"

namespace vyn::store {

struct ProjectIdentity {
    std::string id;       // lower-case ASCII letters and digits in runs joined by "-", or "unnamed-project"
    std::string display;  // as its source spells it
    friend bool operator==(const ProjectIdentity&, const ProjectIdentity&) = default;
};

inline constexpr std::string_view unnamed_project = "unnamed-project";

// Never fails and never prints: a git that is missing, hangs (each probe is
// bounded by 10 s) or refuses passes on to the next probe.
ProjectIdentity project_identity_for_dir(const Path& dir);
// The same with git started as `options` says (its bound is replaced by the
// probes' own); tests use it to choose the git that runs.
ProjectIdentity project_identity_for_dir_with(const Path& dir, GitRunOptions options);
std::string project_id_for_dir(const Path& dir);

// The id rule: trimmed, ASCII lower-cased, the part after the first "://" and
// then after the first "@", one ".git" ending dropped, every run of characters
// other than ASCII letters and digits made one "-", no "-" at either end. May
// be empty.
std::string normalize_project_id(std::string_view text);
// The last path segment of a remote URL (after the last "/" or ":", trailing
// "/" and one ".git" dropped, case kept); the id of the whole URL when that
// segment is empty.
std::string project_display_from_remote(std::string_view url);

}  // namespace vyn::store
