// One endpoint on one node, as the picker and the text listings show it, and
// the status every such view classifies it by: its word, its colour and its
// marker glyph. Remote rows are built here from the subnet registry; local
// rows are built by the picker's loader from the roster and info.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/project/project_index.hpp"

namespace vyn::net::registry {
struct RegistryEndpointRow;
enum class Status : std::uint8_t;
}  // namespace vyn::net::registry

namespace vyn::cli {

enum class EndpointLiveness : std::uint8_t { Online = 0, Suspended = 1, Offline = 2 };
std::string_view liveness_name(EndpointLiveness liveness);  // "Online", "Suspended", "Offline"

struct ProjectChoice {
    std::string id;
    std::string dir;  // possibly empty
    std::string display;
    bool operator==(const ProjectChoice&) const = default;
};

struct PriorSession {
    std::string session_id;
    std::string ts;       // the start time as recorded (RFC 3339 text)
    std::string trigger;  // "boot", "clear" or "compact"
    std::string project;  // possibly empty
    std::optional<std::string> cwd;
    std::optional<std::string> adapter;
    bool operator==(const PriorSession&) const = default;
};

struct EndpointRow {
    std::string id;
    std::string node_sort_key;  // "local" for a local row; a remote row's caller sets it
    std::string node_label;     // "LOCAL", or the node's display text
    std::string node_id;        // empty for a local row
    std::string adapter;
    std::vector<std::string> project_ids;
    std::vector<ProjectChoice> projects;
    std::string resources;
    std::vector<PriorSession> prior_sessions;
    std::string state;
    std::vector<std::string> subnets;  // a remote row's caller fills it
    std::optional<std::string> controller;
    std::uint32_t viewer_count = 0;
    bool is_local = false;
    bool driven_here = false;
    bool controlled = false;
    bool unbound = false;
    EndpointLiveness liveness = EndpointLiveness::Offline;
    std::optional<bool> controllable;
    bool operator==(const EndpointRow&) const = default;
};

// The status code of a row, 0 to 5; the names follow the words.
using EndpointRowStatus = std::uint8_t;
inline constexpr EndpointRowStatus status_offline = 0;
inline constexpr EndpointRowStatus status_suspended = 1;
inline constexpr EndpointRowStatus status_online = 2;
inline constexpr EndpointRowStatus status_harness_only = 3;
inline constexpr EndpointRowStatus status_controlled = 4;
inline constexpr EndpointRowStatus status_unbound = 5;

EndpointRowStatus endpoint_row_status(const EndpointRow& row);

// By code; a code past 5 reads as OFFLINE's entry, so a stray byte never
// indexes past the tables.
std::string_view status_label(EndpointRowStatus code);   // "OFFLINE" … "UNBOUND"
std::string_view status_colour(EndpointRowStatus code);  // SGR colour number: "90", "32", …
std::string_view status_glyph(EndpointRowStatus code);   // U+25A2 or U+25A0
// The glyph alone, or wrapped in the code's colour and the reset sequence.
std::string status_badge(EndpointRowStatus code, bool colour);

// A remote row from one registry row. `node_sort_key` and `subnets` start
// empty; the caller sets both. A Dormant instance is Online: resting, it can
// still be woken and reached.
EndpointRow endpoint_row_from_registry(const net::registry::RegistryEndpointRow& row,
                                       std::string node_display,
                                       std::optional<std::string> controller_display);

// Every view that keeps one row per endpoint and node ranks what it was told:
// an instance's registry status (Active and Dormant 3, Suspended 2, Offline 1)
// against a row's liveness (Online 3, Suspended 2, Offline 1).
int registry_rank(net::registry::Status status);
int liveness_rank(EndpointLiveness liveness);

// Another subnet's report of a row's endpoint on the same node: the subnet
// is added to the row's list (once), and a report that ranks strictly higher
// than the row rebuilds it, keeping its sort key and subnet list.
void merge_registry_report(EndpointRow& row, const net::registry::RegistryEndpointRow& instance,
                           std::string_view subnet, std::string node_display,
                           std::optional<std::string> controller_display);

// The picker's three groups of rows: the current project's local rows, every
// local row, the rows of other nodes.
enum class GroupMode : std::uint8_t { Project = 0, Here = 1, Subnets = 2 };

// By node sort key, then id, each byte by byte.
bool compare_rows(const EndpointRow& a, const EndpointRow& b);
bool row_in_group(const EndpointRow& row, GroupMode mode, std::string_view project_id);
// "{project}/", "{node} (here)" or "Subnets".
std::string group_header(GroupMode mode, std::string_view project_label, std::string_view node_display);
// The mode `step` places away in the cycle Project, Here, Subnets.
GroupMode group_mode_step(GroupMode mode, int step);

// Whether starting the endpoint must ask which project to start in: always
// for two or more projects; for one, only when it names a directory other
// than the current one.
bool project_choice_needed(std::string_view current_dir, const std::vector<ProjectChoice>& projects);

// An RFC 3339 time as local "03:07PM 12-15-2026"; any other text unchanged.
std::string format_session_time(std::string_view text);
// "{project or trigger}[ [adapter]] - {time} (…{last five of the id})".
std::string prior_session_line(const PriorSession& session);

// The projects the index records for an endpoint, in the index's order: its
// refs, else its bare project id, else none. A failed index read gives none.
std::vector<ProjectChoice> endpoint_projects(const store::ProjectIndexRead& index,
                                             std::string_view endpoint_id);
// The first of them: the project the listings name for the endpoint.
std::optional<ProjectChoice> picker_data_load(const store::ProjectIndexRead& index,
                                              std::string_view endpoint_id);

}  // namespace vyn::cli
