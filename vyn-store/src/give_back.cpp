/*
 * Lets a run with root rights work in the home of the user who started it and hand the files back
 * afterwards. elevated_run_home picks the folder and records that user; give_home_back takes the
 * result and changes ownership. Without a recorded user the second step does nothing.
 */
#include "vyn/store/give_back.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "vyn/sys/file_owner.hpp"

namespace vyn::store {

namespace {

// Compares names only and resolves no links. Against /home/u, the path /home/u/.local gives
// ".local" and is below, /home/u gives "." and is not, and /home/v gives "../v" and is not.
bool gb_is_below(const Path& inner, const Path& outer) {
    const Path rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

IoResult<ElevatedHome> elevated_run_home() {
    const char* set = std::getenv("VYN_HOME");
    if (sys::process_is_elevated()) {
        auto user = sys::elevating_user();
        // Two tests: the lookup worked, and it found a user. Otherwise the run uses the plain home
        // and gives nothing back.
        if (user && *user) {
            ElevatedHome out{{}, **user};
            if (set && *set) {
                auto home = home_dir();
                if (!home) return std::unexpected(home.error());
                out.home = *home;
            } else if (!(*user)->home.empty()) {
                // Built from the user's account record, because HOME may be root's own in an
                // elevated run.
                out.home = Path((*user)->home) / ".local" / "share" / "vyn-core";
            } else {
                auto home = home_dir();
                if (!home) return std::unexpected(home.error());
                out.home = *home;
            }
            return out;
        }
    }
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return ElevatedHome{*home, std::nullopt};
}

// Returns nullopt both when there is nothing to do and when all went well; otherwise the text
// describes the first failure.
std::optional<std::string> give_home_back(const ElevatedHome& where) {
    if (!where.give_to) return std::nullopt;
    const auto& user = *where.give_to;
    const Path home = where.home.lexically_normal();
    const Path user_home = user.home.empty() ? Path() : Path(user.home).lexically_normal();
    const bool below_user_home = !user_home.empty() && gb_is_below(home, user_home);
    bool user_owns = false;
    if (auto owner = sys::entry_owner(home); owner && *owner == user.uid) user_owns = true;
    if (!user_owns) {
        // A home this run created is root's: its folder decides.
        if (auto owner = sys::entry_owner(home.parent_path()); owner && *owner == user.uid) user_owns = true;
    }
    if (!below_user_home && !user_owns) return std::nullopt;
    std::optional<std::string> problem;
    // For /home/u/.local/share/vyn-core this visits share and then .local, and stops before
    // /home/u itself.
    if (below_user_home) {
        // ~/.local/share may have been made by this run too.
        for (Path up = home.parent_path(); gb_is_below(up, user_home); up = up.parent_path()) {
            auto owner = sys::entry_owner(up);
            // Only folders owned by root change hands; one that belongs to somebody else is left
            // as it is.
            if (!owner || *owner != 0) continue;
            if (auto changed = sys::change_owner(up, user.uid, user.gid); !changed && !problem)
                problem = fmt::format("{} stays owned by root ({}); {} may not read below it", up.string(),
                                      changed.error().message(), user.name);
        }
    }
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(home, ec))) return problem;
    auto given = sys::give_tree_to(home, 0, user.uid, user.gid);
    if (given.first_failure && !problem)
        problem = fmt::format("{} stays owned by root ({}); {} may not read it",
                              given.first_failure->first.string(), given.first_failure->second.message(),
                              user.name);
    return problem;
}

}  // namespace vyn::store
