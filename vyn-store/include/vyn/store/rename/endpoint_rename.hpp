// Giving an endpoint a new id on disk: its directory under the per-endpoint
// root and its nested children (psyche, workers) move to the new id, and the
// ids in their info.json are rewritten. Used by `vyn endpoint rename`, which
// refuses the reserved id and renames the context branch itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

struct RenameError {
    enum class Kind { NotFound, Exists, Live, RenameIo, BadId } kind = Kind::RenameIo;
    std::string detail;  // the id or folder name; for RenameIo the error's text
    // "no perch for: {}", "perch already exists: {}", "perch is live (stop it first): {}",
    // "perch rename io: {}", and for an id that breaks the endpoint-id rule
    // "endpoint id \"{id}\" refused: {why}".
    std::string text() const;
    bool operator==(const RenameError&) const = default;
};

// Moves root/old (and its nested children) to root/new; the new ids of the
// children moved, in the order they moved. Nothing changes until every check
// passed: both ids obey the endpoint-id rule, old exists, new does not, and
// neither the endpoint nor any child is live. A failure after that stops where
// it stands; nothing is rolled back.
std::expected<std::vector<std::string>, RenameError> endpoint_rename(const Path& root,
                                                                     std::string_view old_id,
                                                                     std::string_view new_id);

// The entries of `<dir>/nested` named parent id followed by a suffix that
// starts with "-": (path, suffix), sorted by path. An unlistable folder gives
// none; unreadable entries are skipped.
std::vector<std::pair<Path, std::string>> rename_nested_children(const Path& endpoint_dir,
                                                                 std::string_view parent_id);

// Sets the `id` of the directory's info.json under the record's lock; no
// record, nothing done (none is created).
IoResult<void> info_set_id(const Path& endpoint_dir, std::string_view id);

}  // namespace vyn::store
