// This node's id when it has one, and the subnet registry files it holds
// (`<identity>/registry/<subnet>.json`, written by the registry host) read into
// one map: shared by the many callers that look at every subnet (lifecycle,
// notification fan-out, the live host, shell wake, ...).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/io_error.hpp"

namespace vyn::store {

// The node id (64 lower-case hex characters) from the node key file, or the
// empty text when there is no usable key. Never creates a key.
std::string local_node_id_or_empty();
std::string local_node_id_or_empty_at(const std::filesystem::path& node_key_path);

std::filesystem::path registry_dir_path_in(const std::filesystem::path& home);  // <home>/identity/registry
store::IoResult<std::filesystem::path> registry_dir_path();

// Calls `visit(subnet, text)` for every readable `<subnet>.json` directly in
// `dir`, in listing order: only the exact extension "json" counts, and a stem
// that is not UTF-8 is skipped. A directory that cannot be listed gives no call.
void registry_files_each(const std::filesystem::path& dir,
                         const std::function<void(std::string subnet, std::string text)>& visit);

// The registry map, subnet name to document, ordered by name. Files that do
// not parse (`parse` gives nothing) are skipped; a later file with the same
// stem replaces an earlier one. Never fails and reports nothing.
template <class Document>
std::map<std::string, Document> registry_file_read(
    const std::filesystem::path& dir, const std::function<std::optional<Document>(std::string_view)>& parse) {
    std::map<std::string, Document> out;
    registry_files_each(dir, [&](std::string subnet, std::string text) {
        if (auto doc = parse(text)) out.insert_or_assign(std::move(subnet), std::move(*doc));
    });
    return out;
}

}  // namespace vyn::store
