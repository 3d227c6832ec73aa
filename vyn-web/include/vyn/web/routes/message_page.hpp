#pragma once
// The "m" facet of the local web view: one message, found by its short id, as
// a small HTML page or, with a query parameter named "json", as one JSON
// object. Every text from the message is escaped, and only http and https
// attachment links are made links. Reads the message stores, never writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/web/routes/web_response.hpp"

namespace vyn::web {

// `rest`: the raw path below "/{node}/m/"; its first segment is the id and
// anything after it is ignored. Always a Ready route.
WebRoute serve_message(const std::filesystem::path& home, std::string_view rest,
                       const std::optional<std::string>& query, bool head);

// Whether the query has a parameter named exactly "json" (split at "&", the
// name before the first "=").
bool query_has_json_flag(const std::optional<std::string>& query);

// The message id a node-local path's "m" facet names ("/<node>/m/<id>..."),
// when the path is one; for the answering side's check of remote readers.
std::optional<std::string> message_facet_id(std::string_view path, std::string_view node_name);

}  // namespace vyn::web
