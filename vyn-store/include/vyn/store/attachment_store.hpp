// Which subnets this node keeps but does not work with: identity/attachment.json.
// The daemon resets it from daemon.json's start-up default at every start; the
// subnet detach/attach verbs change it in between; the peer pump, the pairing
// host and the status views read it afresh on each use.
#pragma once

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::store {

struct AttachmentStore {
    std::set<std::string> detached;  // written sorted, without repeats
    bool operator==(const AttachmentStore&) const = default;
};

Path attachment_store_path_in(const Path& home);  // identity/attachment.json

AttachmentStore attachment_store_from_list(const std::vector<std::string>& names);

// A missing, unreadable or unparsable file (a repeated `detached` key included)
// is the empty store: every subnet is served. Never fails.
AttachmentStore attachment_store_load_at(const Path& file);
AttachmentStore attachment_store_load();

// Pretty JSON (two-space indentation) through the atomic write, creating the
// identity directory when missing, while the lock file beside the store is held.
// The error's text on failure; the previous file stays as it was, and a file
// that is there but unreadable is refused rather than replaced.
std::expected<void, std::string> attachment_store_save_at(const AttachmentStore& store, const Path& file);
std::expected<void, std::string> attachment_store_save(const AttachmentStore& store);
// The daemon's start-up reset: replaces the file under the lock whatever it
// held, since its whole content is rebuilt from daemon.json at every start.
std::expected<void, std::string> attachment_store_reset_at(const AttachmentStore& store, const Path& file);

// Load, change and save under the lock, so two verbs at once keep both changes.
std::expected<void, std::string> attachment_store_update_at(
    const Path& file, const std::function<void(AttachmentStore&)>& change);

bool attachment_is_detached(const AttachmentStore& store, std::string_view subnet);
// Adds (detached) or removes the name; true when the set changed.
bool attachment_set_detached(AttachmentStore& store, std::string_view subnet, bool detached);

}  // namespace vyn::store
