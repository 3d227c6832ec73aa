// The reporting side of `vyn api`: keyword hints (`vyn api hint` and the
// feed's HINTS section), a hosted shell's sensory emission to its owner
// (`vyn api emit`), the notices a session gets when it comes up, the JSON
// records of `vyn api endpoint-info`, and small services other verbs share
// (node labels, drop files, the time as text). Diagnostics are single lines
// on standard error; what a hook consumes goes to standard output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/api/verbs.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
struct Hint;
}  // namespace vyn::runtime::manifest
namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// ---- Keyword hints ----------------------------------------------------

// SipHash-1-3 (zero keys) over the keyword count (u64 little-endian), each
// keyword and the text each followed by 0xFF, and the regex flag byte; 16
// lower-case hex digits. Editing any of them makes the hint new.
std::string hint_digest(const runtime::manifest::Hint& hint);

// <home>/sessions/<session dir name>/hints-seen; none without a home.
std::optional<std::filesystem::path> hints_seen_path(std::string_view session_id);

// The first unseen hint of the manifest, in declared order, that matches the
// message: its rendered line, its key now recorded in the session's
// `hints-seen` (a failed write still gives the line). Nothing matched: none,
// nothing written.
std::optional<std::string> adapter_hint_pick(const runtime::manifest::Manifest& manifest,
                                             std::string_view session_id, std::string_view message);
// The same for a shell adapter's hints, keyed "<name>/<full|teaser>/<digest>"
// so the teaser and the full text of one hint are seen apart.
std::optional<std::string> shell_hint_pick(const runtime::manifest::Manifest& manifest,
                                           std::string_view session_id, std::string_view message,
                                           std::string_view shell_adapter, bool teaser);

// `vyn api hint --session S`: the message is read from `read_stdin` only when
// the manifest declares hints (a read failure or empty text prints nothing).
int api_hint(const runtime::manifest::Manifest* manifest, std::string_view session_id,
             const std::function<std::optional<std::string>()>& read_stdin, proto::Sink* out = nullptr,
             proto::Sink* err = nullptr);

// ---- Sensory emission -------------------------------------------------

// What emit reaches outside its arguments; tests give their own.
struct EmitDeps {
    // (owner, shell) whose current link token equals the presented one.
    std::function<std::optional<std::pair<std::string, std::string>>(std::string_view token)> find_by_link_token;
    // The shell's adapter option ("name" or "name:profile") from its record; none when unreadable.
    std::function<std::optional<std::string>(std::string_view owner, std::string_view shell)> shell_adapter;
    // The adapter's manifest with the option's profile applied; none when it does not load.
    std::function<std::optional<runtime::manifest::Manifest>(std::string_view option)> load_adapter;
    // Owner live and its listener took the frame.
    std::function<bool(std::string_view owner, std::string_view from, std::string_view body)> deliver_live;
};
EmitDeps emit_deps_default();

int api_emit(const api_verb::Emit& verb, const EmitDeps& deps, proto::Sink* out = nullptr,
             proto::Sink* err = nullptr);

// ---- Session-start notices --------------------------------------------

struct SessionNoticeDeps {
    // The shells brief for the endpoint; none when there is nothing to say.
    std::function<std::optional<std::string>(std::string_view endpoint)> shells_brief;
    // Queues the brief for the endpoint from "vyn-shells"; its outcome is not reported.
    std::function<void(std::string_view endpoint, std::string_view brief)> queue_brief;
};
SessionNoticeDeps session_notice_deps_default();

// The shells brief (unless the manifest's `[io]` declares compliance), the
// resurfacing of pending notifications, and the manifest's `[session.notif]`
// command once per resurfaced notification. Reports on `err` only.
void session_start_notices(std::string_view endpoint_id, const runtime::manifest::Manifest* manifest);
void session_start_notices_with(std::string_view endpoint_id, const runtime::manifest::Manifest* manifest,
                                const SessionNoticeDeps& deps, proto::Sink* err = nullptr);

// ---- Endpoint information records -------------------------------------

struct NodeRefJson {
    std::optional<std::string> label;
    std::string key;
    bool operator==(const NodeRefJson&) const = default;
};

struct EndpointInfoJson {
    std::string id;
    std::string endpoint_type;
    std::optional<std::string> adapter;
    NodeRefJson local_node;
    std::optional<NodeRefJson> attached_node;
    bool controlled = false;
    std::optional<std::string> project;
    std::optional<std::string> cwd;
    std::vector<std::string> subnets;
    std::string activity;
    bool operator==(const EndpointInfoJson&) const = default;
};

// Every key, in the record's order, a missing value as null; two-space indent when `pretty`.
std::string node_ref_json_text(const NodeRefJson& ref);
// The info record fails, with the encoder's text, when a value is not UTF-8.
std::expected<std::string, std::string> endpoint_info_json_text(const EndpointInfoJson& info, bool pretty);

// This node: its id (empty without a node key) and COMPUTERNAME trimmed (none when blank).
NodeRefJson local_node_ref();
// The driving node: this node's reference when the record names this node
// or names none while the endpoint is controlled; another node by its id
// with its registry label (or none); else none.
std::optional<NodeRefJson> attached_node_ref(const std::optional<std::string>& driving_node, bool controlled,
                                             std::string_view local_node_id, const NodeRefJson& local_node,
                                             const std::function<std::optional<std::string>(std::string_view)>&
                                                 label_of);
std::optional<NodeRefJson> attached_node_ref(const std::optional<std::string>& driving_node, bool controlled,
                                             std::string_view local_node_id, const NodeRefJson& local_node);

// ---- Small services ---------------------------------------------------

// Lower-cased node id to label over every subnet registry this node holds;
// the first label seen wins.
std::map<std::string, std::string> node_label_map();
std::map<std::string, std::string> node_label_map_in(const std::filesystem::path& registry_dir);
std::optional<std::string> node_label_lookup(std::string_view node_id);

struct DropFile {
    std::filesystem::path path;
    int source = 0;  // which base it came from: 0 or 1
    bool operator==(const DropFile&) const = default;
};
// The setting resolved against each base in turn (an absolute setting as is)
// plus the file name: the first that exists, else the first candidate.
std::optional<DropFile> drop_file_locate(const std::optional<std::filesystem::path>& base0,
                                         const std::optional<std::filesystem::path>& base1,
                                         const std::optional<std::string>& dir_setting, std::string_view file_name);

// Milliseconds since the Unix epoch as decimal text; "0" before the epoch.
std::string now_ms_text();

}  // namespace vyn::cli::api
