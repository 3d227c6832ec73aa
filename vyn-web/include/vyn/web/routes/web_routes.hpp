#pragma once
// The routes of the local web view: every path begins with the node that owns
// what it names (this node's name or another node's label) and a facet word
// (docs, f, a, m, bin, install, or a short alias), and each request becomes a
// route decision: a ready answer (refusals and redirects included), a file,
// or an order to forward it to its owner. Two callers: the docs server for its
// own requests, and the answering side of the web proxy for requests that
// other nodes forward here. Only reads the stores, afresh on every request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/serving/registry.hpp"
#include "vyn/web/routes/web_response.hpp"

namespace vyn::web {

// One request of the view; `path` as received, still percent-encoded.
WebRoute route_web_request(const std::filesystem::path& home, const std::filesystem::path& docs_root,
                           std::string_view node_name, std::string_view path,
                           const std::optional<std::string>& query, bool head);

// The served entry a node-prefixed path of this node names, when one does.
std::optional<store::ServedEntry> served_entry_for_path(const std::filesystem::path& home,
                                                        std::string_view node_name, std::string_view path);

// Whether `path` is a regular file inside the home's attachment snapshots
// (both canonicalised, compared component by component).
bool attachment_snapshot_ok(const std::filesystem::path& home, const std::filesystem::path& path);

}  // namespace vyn::web
