// The `--json` view records of the endpoint listing (`vyn endpoint list`, the
// bare `vyn endpoint`) and of `vyn endpoint role`. The handlers fill them and
// print them with `print_json_view`; the field tables (which absent value
// prints null, which leaves no key) are in groups/endpoint_view.cpp.
// Paths (`drop_dir`) are filled as display text (`path_display_text`), so a
// directory name that is not UTF-8 never fails the listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::cli {

// The calling session's own endpoint, pinned at the top of the listing.
struct SelfPinJson {
    std::string id;
    std::optional<std::string> status;  // null: the local perch row's state
    std::optional<bool> ready;          // null
    std::optional<bool> alive;          // null
    bool unbound = false;
    std::optional<std::string> description;         // null
    std::optional<std::string> psyche_host_error;   // null
    std::optional<std::string> psyche_role_absent;  // left out when absent
    std::optional<std::string> translation_fault;   // left out when absent
    std::optional<std::string> host_error;          // left out when absent
    std::optional<std::string> drop_dir;            // left out when absent
};

// One endpoint with a directory on this node; also a field of the node status.
struct LocalPerchJson {
    std::string id;
    std::string state;                   // "corrupt" when its info.json cannot be parsed
    std::optional<std::string> address;  // null
    bool ready = false;
    bool alive = false;
    bool unbound = false;
    std::optional<std::string> project;     // left out when absent
    std::optional<std::string> activity;    // left out when absent: "idle" or "busy"
    std::optional<std::string> host_error;  // left out when absent
    std::optional<std::string> drop_dir;    // left out when absent
    // Why its session's translation program does not work; left out when it does.
    std::optional<std::string> translation_fault;
    // Mail waits for a person's line at its prompt: since when (ms), and
    // what frees it; left out when nothing waits so.
    std::optional<std::int64_t> held_by_line_since_ms;
    std::optional<std::string> held_by_line;
};

// One endpoint instance from a subnet's registry.
struct EndpointRowJson {
    std::string id;
    std::string node;
    std::optional<std::string> node_label;  // null
    std::string status;
    std::optional<std::string> resources;      // null
    std::optional<std::string> endpoint_type;  // left out when absent
    std::optional<std::string> project;        // left out when absent
};

struct SubnetGroupJson {
    std::string name;
    std::vector<EndpointRowJson> endpoints;
};

// One endpoint known to this node but listed in no shared subnet.
struct UnlistedRowJson {
    std::string id;
    std::optional<std::string> node;  // null
    std::string provenance;           // "invited-outbound", "admits-inbound", "recent-traffic"
    std::string state = "UNLISTED";
    std::string evidence;
    std::optional<std::string> presence;  // null when not probed
};

struct EndpointListJson {
    std::optional<SelfPinJson> self;  // null when the session's endpoint is not resolved
    std::vector<SubnetGroupJson> subnets;
    std::vector<LocalPerchJson> local;
    std::vector<UnlistedRowJson> unlisted;
};

// `vyn endpoint role` without --overwrite.
struct RoleJson {
    std::string id;
    std::optional<std::string> role;  // null when the endpoint has no live role
};

// groups/endpoint_view.cpp
JsonDoc json_view_document(const SelfPinJson&);
JsonDoc json_view_document(const LocalPerchJson&);
JsonDoc json_view_document(const EndpointRowJson&);
JsonDoc json_view_document(const SubnetGroupJson&);
JsonDoc json_view_document(const UnlistedRowJson&);
JsonDoc json_view_document(const EndpointListJson&);
JsonDoc json_view_document(const RoleJson&);
int print_json_view(const EndpointListJson&);
int print_json_view(const RoleJson&);

}  // namespace vyn::cli
