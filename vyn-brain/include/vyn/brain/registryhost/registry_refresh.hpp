#pragma once
// This node's own rows, rebuilt once per registry pass: one row per local
// endpoint and subnet, an Offline row for every endpoint the node still
// advertises as live but no longer hosts (ghost heal), and the node's label.
// Each takes a fresh epoch, so every pass supersedes the previous one on every
// peer; the registry step sends what is returned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <map>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/net/replicate/feed_records.hpp"
#include "vyn/runtime/registry/registry_list_cache.hpp"
#include "vyn/store/record_cache.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {
struct InfoJson;
}  // namespace vyn::store

namespace vyn::brain::registryhost {

// The status a local endpoint is advertised with. `rest_word` is the record's
// rest state ("active", "dormant", "suspended"; any other text is none).
net::registry::Status local_endpoint_status(bool online, std::optional<std::string_view> rest_word,
                                            bool unbound);

// The record's `driven_by`; else this node when the record says controlled; else none.
std::optional<std::string> controller_node_for(const store::InfoJson* record, std::string_view node);

// Up to 8 project ids of the sessions' working directories, newest first,
// leaving out the home directory and everything inside it. `project_id`
// runs once per distinct directory.
std::vector<std::string> recent_projects_select(
    std::span<const store::SessionEntry> entries, const std::filesystem::path& home,
    const std::function<std::string(const std::filesystem::path&)>& project_id);
// The project ids of directories for one refresh of every endpoint's row: the
// brain's project index knows the directories its sessions ran in (its writer
// keeps them current); only one it does not know is asked of git, and once
// per refresh however many endpoints ran there.
std::function<std::string(const std::filesystem::path&)> project_ids_for_refresh(const std::filesystem::path& home);

// What one caller's refreshes keep from one to the next (the pump's registry
// step, every 30 s): the endpoint records, each endpoint's sessions log and
// the adapter listing, each read again only once its file's stamp moved. Every
// writer of a record and of a sessions log renames a new file into place.
struct RefreshKeep {
    store::RecordCache records;
    struct Log {
        sys::FileStamp stamp;
        std::vector<store::SessionEntry> entries;
    };
    std::map<std::filesystem::path, Log> logs;
    runtime::registry::RegistryListCache adapters;
};

// Rebuilds this node's rows and labels in every subnet of the store and gives
// the records issued, in order; then persists. With `keep`, what the previous
// refresh read and nobody changed since is not read again.
std::vector<net::replicate::RegistryFeedRecord> registry_refresh_local(
    RegistryHost& host, const std::filesystem::path& endpoint_root, RefreshKeep* keep = nullptr);

}  // namespace vyn::brain::registryhost
