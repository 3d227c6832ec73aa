/*
 * Renames an endpoint directory under a root together with the children in its "nested" directory
 * whose names begin with the old id, and sets the id in each info record to match. All checks come
 * first: both ids valid, the source present, the target free, and neither the endpoint nor a
 * matching child online. Then the parent moves, and after it the children one by one, from their
 * place under the new parent. The result lists the children's new ids.
 */
#include "vyn/store/rename/endpoint_rename.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/info.hpp"

namespace vyn::store {

namespace {

// The ids are joined to the root as path components, so they are validated before a path is built
// from them.
std::expected<void, RenameError> rename_check_id(std::string_view id) {
    if (auto valid = proto::validate_endpoint_id(id); !valid)
        return std::unexpected(
            RenameError{RenameError::Kind::BadId,
                        fmt::format("endpoint id \"{}\" refused: {}", id, valid.error().text())});
    return {};
}

RenameError rename_io(const std::error_code& ec) {
    return RenameError{RenameError::Kind::RenameIo, IoError::system(ec).text()};
}

RenameError rename_io(const IoError& error) {
    return RenameError{RenameError::Kind::RenameIo, error.text()};
}

}  // namespace

std::string RenameError::text() const {
    switch (kind) {
        case Kind::NotFound:
            return fmt::format("no perch for: {}", detail);
        case Kind::Exists:
            return fmt::format("perch already exists: {}", detail);
        case Kind::Live:
            return fmt::format("perch is live (stop it first): {}", detail);
        case Kind::BadId:
            return detail;
        case Kind::RenameIo:
            break;
    }
    return fmt::format("perch rename io: {}", detail);
}

// A child must be named with the parent's id, a '-' and more: for parent "web", "web-2" matches
// with suffix "-2", while "web" and "website" do not. The suffix keeps its dash, so a new parent
// id can be put straight in front. Sorting by path makes the order independent of the directory's;
// a missing "nested" gives no children.
std::vector<std::pair<Path, std::string>> rename_nested_children(const Path& endpoint_dir,
                                                                 std::string_view parent_id) {
    std::vector<std::pair<Path, std::string>> children;
    std::error_code ec;
    std::filesystem::directory_iterator it(endpoint_dir / "nested", ec);
    if (ec) return children;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() <= parent_id.size() || !name.starts_with(parent_id) || name[parent_id.size()] != '-')
            continue;
        children.emplace_back(it->path(), name.substr(parent_id.size()));
    }
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return children;
}

// A directory whose record cannot be read counts as done and gets no new record; only a readable
// one is updated.
IoResult<void> info_set_id(const Path& endpoint_dir, std::string_view id) {
    if (!info_read(endpoint_dir)) return {};
    return info_update_locked(endpoint_dir, [&](InfoJson& record) { record.id = std::string(id); });
}

std::expected<std::vector<std::string>, RenameError> endpoint_rename(const Path& root,
                                                                     std::string_view old_id,
                                                                     std::string_view new_id) {
    if (auto ok = rename_check_id(old_id); !ok) return std::unexpected(ok.error());
    if (auto ok = rename_check_id(new_id); !ok) return std::unexpected(ok.error());

    const Path src = root / std::string(old_id);
    const Path dst = root / std::string(new_id);
    std::error_code ec;
    if (!std::filesystem::is_directory(src, ec))
        return std::unexpected(RenameError{RenameError::Kind::NotFound, std::string(old_id)});
    // A dangling link or an entry we cannot stat is still something in the way.
    const auto dst_status = std::filesystem::symlink_status(dst, ec);
    // Absence is the wanted state here, so that one error is let through.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(rename_io(ec));
    if (std::filesystem::exists(dst_status))
        return std::unexpected(RenameError{RenameError::Kind::Exists, std::string(new_id)});
    if (endpoint_is_online(src))
        return std::unexpected(RenameError{RenameError::Kind::Live, std::string(old_id)});
    // The children move along with the parent's directory, so one that is online blocks the rename
    // too. This runs before the first move, so a refusal leaves the disk as it was.
    for (const auto& [child, suffix] : rename_nested_children(src, old_id))
        if (endpoint_is_online(child))
            return std::unexpected(RenameError{RenameError::Kind::Live, child.filename().string()});

    // From here on nothing is rolled back: an error in a later step returns with the directories
    // moved so far at their new names.
    std::filesystem::rename(src, dst, ec);
    if (ec) return std::unexpected(rename_io(ec));
    if (auto set = info_set_id(dst, new_id); !set) return std::unexpected(rename_io(set.error()));

    std::vector<std::string> moved;
    // The children kept their old names when the parent moved.
    for (const auto& [child, suffix] : rename_nested_children(dst, old_id)) {
        // Renaming "web" to "api" turns "web-2", with suffix "-2", into "api-2", still inside the
        // moved parent's "nested".
        std::string child_id = std::string(new_id) + suffix;
        const Path target = child.parent_path() / child_id;
        std::filesystem::rename(child, target, ec);
        if (ec) return std::unexpected(rename_io(ec));
        if (auto set = info_set_id(target, child_id); !set) return std::unexpected(rename_io(set.error()));
        moved.push_back(std::move(child_id));
    }
    return moved;
}

}  // namespace vyn::store
