// `vyn endpoint rename <OLD_ID> <NEW_ID>`: the endpoint's perches (its
// directory and its nested endpoints') move first, then its entry in the
// context store, branch "a-<id>". A failed second arm names the rerun that
// completes the rename: the perch arm then finds nothing to move.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

// What the rename asks of an opened context store. Each answers the store's
// error text on failure. An endpoint's entry is the branch "a-<id>".
struct RenameContextArm {
    std::function<std::expected<bool, std::string>(std::string_view branch)> has_branch;
    std::function<std::expected<void, std::string>(std::string_view old_id, std::string_view new_id)> rename;
};

// The context store under the home's `tracked` folder, or why it could not be
// opened; the rename then goes on without its context arm.
std::expected<RenameContextArm, std::string> rename_context_open();

// The rename over one endpoint root: RENAMED lines on `out`, everything else
// on `err`; the exit code. Without a context arm only the perches move.
int endpoint_rename_run(const store::Path& root, std::string_view old_id, std::string_view new_id,
                        const std::optional<RenameContextArm>& context, proto::Sink& out, proto::Sink& err);

}  // namespace vyn::cli
